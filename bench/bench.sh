#!/bin/sh
# Times the program on a private virtual display: its frame and its peak
# resident size against the image's side (128 to 16384, square, 24-bit),
# for a file left unchanged and for one that changes after every frame;
# and, at 128x128, against builds made for this only: its floor (one
# texture, never refreshed), an unchecked refresh that keeps every texture
# and a refresh that decodes every frame, and with a V5 header. They run by
# turns; the images are written once into a scratch directory and deleted
# after (3.2 GB with every side); the refresh's parts are timed apart. Prints
# a markdown table, also saved to build/bench.md. It reports; it asserts
# nothing, and no test runs it (.ci/run runs one short round, to see it run).
#   bench/bench.sh [--sides 128,2048,...] [--rounds N] [--frames N] [--long N]
#              [--parts-time S] [--scratch DIR] [--unhardened]
# Takes about 12 minutes with the defaults (5 rounds of 1000 frames a run).
#
# With --peers it times one change instead, a BMP file to a 128x128
# nearest-neighbour picture, through the program's reader beside the same
# decode in-process, stb_image, SDL2_image, Pillow and the game library's
# load_bitmap (bench/peers.py; no display), saved to build/bench-peers.md:
#   bench/bench.sh --peers [--rounds N] [--big-rounds N] [--images 128,1024,...]
#              [--scratch DIR]
# About two and a half minutes with the defaults (11 rounds, each in fresh
# processes, 3 of them with 16384x16384).
# With --unhardened it also builds the program without Debian's hardening
# flags (-DCUBOIDE_HARDENING=OFF, into build-bench-unhardened/) and runs it
# at 128x128 by turns with the rest, for their cost (bench.py --against).
# Builds into build-bench/, or into $BENCH_BUILD when that is set.
set -eu
cd "$(dirname "$0")/.."
peers=no
unhardened=no
for arg in "$@"; do
    [ "$arg" = --peers ] && peers=yes
    [ "$arg" = --unhardened ] && unhardened=yes
done
command="bench/bench.sh${*:+ $*}"
# The rest go to bench.py.
for arg in "$@"; do
    shift
    [ "$arg" = --unhardened ] || set -- "$@" "$arg"
done
tools/deps.sh build libx11-dev libxtst-dev libbenchmark-dev python3 python3-matplotlib xvfb xauth libgl1-mesa-dri libglx-mesa0 \
    libstb-dev libsdl2-image-dev python3-pil
build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=OFF -DCUBOIDE_BENCH=ON \
    -DCUBOIDE_WERROR=ON >/dev/null
mkdir -p build
if [ $peers = yes ]; then
    cmake --build "$build" -j4 --target cuboide_peers unconfined >/dev/null
    /usr/bin/python3 bench/peers.py --build "$build" --out build/bench-peers.md --command "bench/bench.sh $*" "$@"
    echo "Saved build/bench-peers.md" >&2
    exit 0
fi
cmake --build "$build" -j4 \
    --target cuboide cuboide_floor cuboide_literal cuboide_nocache cuboide_parts probe image_place swap peak >/dev/null
against=
if [ $unhardened = yes ]; then
    against=$build-unhardened
    cmake -S . -B "$against" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=OFF -DCUBOIDE_HARDENING=OFF \
        -DCUBOIDE_WERROR=ON >/dev/null
    cmake --build "$against" -j4 --target cuboide >/dev/null
fi

. tools/display.sh
trap stop_display EXIT INT TERM
start_display
echo "Benchmarking on display $DISPLAY" >&2
/usr/bin/python3 bench/bench.py --build "$build" --out build/bench.md --command "$command" "$@" \
    ${against:+--against "$against"}
echo "Saved build/bench.md" >&2
