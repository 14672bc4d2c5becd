# The unit tests in the Windows build, run under wine by ctest (the toolchain
# file's emulator). GoogleTest is built from Debian's sources with the cross
# compiler. The end-to-end tests are not here: the Linux test binary drives
# the Windows server and tools through TARNWICK_RUNNER (see test.sh).
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(STATUS "No GoogleTest sources in /usr/src/googletest (libgtest-dev): no Windows unit tests")
  return()
endif()
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The unit tests that build for Windows, named one by one so that a new test
# using POSIX calls cannot break this build; the rest start processes, or
# test Linux-only code or use POSIX calls themselves.
set(windowsTests
  accounts_digest store_replay accounts_registry core_timer core_worker net_packet net_throttle platform_io platform
  platform_logfile platform_tcp
  server_config server_console_names server_options server_status
  world_chat world_frequency world_item world_map world_move)
set(TEST_SOURCES)
foreach(t ${windowsTests})
  list(APPEND TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${t}_test.cpp)
endforeach()
add_executable(tarnwick-tests-unit ${TEST_SOURCES})
target_include_directories(tarnwick-tests-unit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarnwick-tests-unit PRIVATE tarnwick_server gtest gmock gtest_main)
target_compile_definitions(tarnwick-tests-unit PRIVATE
  TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
  TARNWICK_TEST_VERSION="${PROJECT_VERSION}")
# One wine process for all of them: starting wine costs more than most tests.
# Each case's outcome (a skip too) goes to windows-unit-cases.xml beside it,
# which test.sh's table reads.
add_test(NAME windows_unit COMMAND tarnwick-tests-unit --gtest_brief=1 --gtest_output=xml:windows-unit-cases.xml)
set_tests_properties(windows_unit PROPERTIES TIMEOUT 600)
