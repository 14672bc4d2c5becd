# Sourced by test.sh and windows-test.sh:
#   run_ctest JUNIT ARGS...
# runs ctest ARGS once, writing a JUnit file JUNIT (an absolute path), and
# returns ctest's status. A failed test is never run again: one that passes
# only on a second try is a fault to find, not a pass.
run_ctest() {
    junit=$1
    shift
    rm -f "$junit"
    ctest "$@" --output-junit "$junit"
}
