# The unit tests in the Windows build, run under wine by ctest (the toolchain
# file's emulator). GoogleTest is built from Debian's sources with the cross
# compiler. The end-to-end tests are not here: the Linux test binary drives
# the Windows server and tools through TARNWICK_RUNNER (see test.sh).
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
# Tests that start processes, and those of Linux-only code (the notification
# socket, the dissector under tshark).
list(FILTER TEST_SOURCES EXCLUDE REGEX "/(e2e_|hardening_|tools_|world_e2e_|wireshark_|platform_notify_)[^/]*\\.cpp$")
list(FILTER TEST_SOURCES EXCLUDE REGEX "/(server_admin|net_transport|net_send|server_console|accounts_database|net_loop|server_metrics)_test\\.cpp$")
add_executable(tarnwick-tests ${TEST_SOURCES})
target_include_directories(tarnwick-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarnwick-tests PRIVATE tarnwick_core gtest gmock gtest_main)
target_compile_definitions(tarnwick-tests PRIVATE
  TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
  TARNWICK_TEST_VERSION="${PROJECT_VERSION}")
# One wine process for all of them: starting wine costs more than most tests.
add_test(NAME windows_unit COMMAND tarnwick-tests --gtest_brief=1)
set_tests_properties(windows_unit PROPERTIES TIMEOUT 600)
