#!/bin/sh
# Installs what the tests need, builds, and runs the whole suite, as many
# tests at a time as the machine has processors (CTEST_PARALLEL_LEVEL, or
# ctest's own -j, chooses otherwise). Each test that needs a display starts
# a private virtual one of its own; none uses the caller's. Arguments go to
# ctest (-L unit: the tests that need no display, in seconds; -R name: the
# tests whose names match). Warnings are errors here.
# Builds into build/, or into $TEST_BUILD when that is set; CC and CXX
# choose the compiler when that directory is new, as CMake reads them.
set -eu
cd "$(dirname "$0")"
build=${TEST_BUILD:-build}
tools/deps.sh test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=ON -DCUBOIDE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

unset DISPLAY
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cd "$build"
ctest --output-on-failure "$@"
