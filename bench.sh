#!/bin/sh
# Times the program on a private virtual display against builds of it made
# for this only: its floor (one texture, never refreshed), an unchecked
# refresh that keeps every texture and a refresh that decodes every frame;
# and the program with a big image, a V5 header and a file that changes
# after every frame. They run by turns, each in a scratch directory holding
# the image it needs, made by the benchmark; the refresh's parts are timed
# apart. Prints a markdown table, also saved to build/bench.md. It reports;
# it asserts nothing, and no test runs it.
#   ./bench.sh [--rounds N] [--frames N] [--long N] [--parts-time S]
# Takes several minutes with the defaults (5 rounds of 2000 frames, and
# one run of 20000 frames for steadiness and memory; --long 0 skips it).
# Builds into build-bench/, or into $BENCH_BUILD when that is set.
set -eu
cd "$(dirname "$0")"
tools/deps.sh build libx11-dev libxtst-dev libbenchmark-dev python3 xvfb xauth libgl1-mesa-dri libglx-mesa0
build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=OFF -DCUBOIDE_BENCH=ON \
    -DCUBOIDE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" \
    --target cuboide cuboide_floor cuboide_literal cuboide_nocache cuboide_parts probe swap >/dev/null
mkdir -p build

. tools/display.sh
trap stop_display EXIT INT TERM
start_display
echo "Benchmarking on display $DISPLAY" >&2
python3 bench/bench.py --build "$build" --out build/bench.md "$@"
echo "Saved build/bench.md" >&2
