# Runs at install time: writes the systemd unit, the sysusers.d and the
# tmpfiles.d files with the paths of this installation. Under the prefix
# /usr (the Debian package) the unit goes to /lib/systemd/system; under any
# other prefix to <prefix>/lib/systemd/system, which systemd also reads.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(unitDir /lib/systemd/system)
else()
  set(unitDir "${prefix}/lib/systemd/system")
endif()
set(TARNWICK_SERVER_PATH "${prefix}/${TARNWICK_SERVER_RELPATH}")
set(TARNWICK_WORLD_DIR "${prefix}/${TARNWICK_WORLD_RELDIR}")

file(MAKE_DIRECTORY "${TARNWICK_STAGING_DIR}/unit" "${TARNWICK_STAGING_DIR}/sysusers" "${TARNWICK_STAGING_DIR}/tmpfiles")
configure_file("${TARNWICK_PACKAGING_DIR}/tarnwick.service.in" "${TARNWICK_STAGING_DIR}/unit/tarnwick.service" @ONLY)
configure_file("${TARNWICK_PACKAGING_DIR}/tarnwick.sysusers" "${TARNWICK_STAGING_DIR}/sysusers/tarnwick.conf" COPYONLY)
configure_file("${TARNWICK_PACKAGING_DIR}/tarnwick.tmpfiles.in" "${TARNWICK_STAGING_DIR}/tmpfiles/tarnwick.conf" @ONLY)

file(INSTALL DESTINATION "${unitDir}" TYPE FILE FILES "${TARNWICK_STAGING_DIR}/unit/tarnwick.service")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE FILES "${TARNWICK_STAGING_DIR}/sysusers/tarnwick.conf")
file(INSTALL DESTINATION "${prefix}/lib/tmpfiles.d" TYPE FILE FILES "${TARNWICK_STAGING_DIR}/tmpfiles/tarnwick.conf")
