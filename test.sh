#!/bin/sh
# Installs what the tests need, builds, and runs the whole suite on a
# private virtual display that it starts and stops itself. Warnings are
# errors here.
set -eu
cd "$(dirname "$0")"
tools/deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=ON -DCUBOIDE_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"

. tools/display.sh
trap stop_display EXIT INT TERM
start_display
echo "Testing on display $DISPLAY"
cd build
ctest --output-on-failure "$@"
