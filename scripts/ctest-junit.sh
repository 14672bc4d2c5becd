# Sourced by test.sh and windows-test.sh:
#   run_ctest JUNIT ARGS...
# runs ctest ARGS writing a JUnit file JUNIT (an absolute path); the tests that
# failed run again (up to twice more, into JUNIT's name with -retry), so that
# the summary of test.sh can name every test that needed it. Returns ctest's
# status of the last run.
run_ctest() {
    junit=$1
    shift
    retry=${junit%.xml}-retry.xml
    rm -f "$junit" "$retry"
    ctest "$@" --output-junit "$junit" && return 0
    echo "== the failed tests run again; the summary names every one that needed it" >&2
    ctest "$@" --rerun-failed --repeat until-pass:2 --output-on-failure --output-junit "$retry"
}
