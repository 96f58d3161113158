#!/bin/sh
# Installs what the tests need, builds, and runs the whole suite on a
# private virtual display that it starts and stops itself. Arguments go to
# ctest. Warnings are errors here.
# Builds into build/, or into $TEST_BUILD when that is set; CC and CXX
# choose the compiler when that directory is new, as CMake reads them.
set -eu
cd "$(dirname "$0")"
build=${TEST_BUILD:-build}
tools/deps.sh test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=ON -DCUBOIDE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

. tools/display.sh
trap stop_display EXIT INT TERM
start_display
echo "Testing on display $DISPLAY"
cd "$build"
ctest --output-on-failure "$@"
