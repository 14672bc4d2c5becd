# Read by cpack for each generator. The Debian package installs under /usr
# and places the unit in /lib/systemd/system, outside that prefix, so it is
# staged through DESTDIR with the final prefix in CMAKE_INSTALL_PREFIX.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
