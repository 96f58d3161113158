#!/bin/sh
# Builds the program, cuboide-check and the manual pages into build-run/
# and opens the program on the user's display. Escape ends it. Without a
# display that can be opened, it builds build-run/ all the same, for the
# commands the README gives next, then runs the program on a private
# virtual one for one whole turn of the cuboid and saves what the display
# showed as an animated GIF, build-gif/cuboide.gif, installing only what
# that needs; its name is all it prints to standard output. The GIF's
# build, with the frame probe, has a directory of its own (build-gif/), so
# that it reconfigures neither build-run/ nor the tests' build/.
set -eu
cd "$(dirname "$0")"
tools/deps.sh build x11-utils

cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-run -j"$(nproc)" --target cuboide cuboide-check >&2
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec build-run/cuboide
fi

echo "No display to open${DISPLAY:+ at $DISPLAY}: built build-run/cuboide, build-run/cuboide-check and" \
    "their manual pages in build-run/man/; running the program on a private virtual display for a GIF." >&2
tools/deps.sh gif
cmake -S . -B build-gif -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_PROBE=ON >/dev/null
cmake --build build-gif -j"$(nproc)" --target cuboide probe >&2

# The cuboid turns 1 degree a frame about y and 1/3 about x, so the picture
# repeats every 1080 frames. Frame 1 has no texture yet; frames 3, 6, ...,
# 1080 are a seamless loop, shown at 20 a second: the pace of the program at
# 60 frames a second.
step=3
turn=1080
frames=build-gif/headless
gif=build-gif/cuboide.gif
rm -rf "$frames"
mkdir -p "$frames"
snap=$(seq -s, "$step" "$step" "$turn")

. tools/display.sh
trap 'stop_display; rm -rf "$frames"' EXIT INT TERM
start_display
PROBE_OUT="$frames" PROBE_SNAP="$snap" PROBE_ESC="$turn" LD_PRELOAD=build-gif/tests/probe/libprobe.so build-gif/cuboide
stop_display

# Half size, each frame shrunk as it is read; the scene's few flat colours
# fit in 32, and only what changes from frame to frame is kept: about 1 MB.
convert -delay 5 -loop 0 "$frames/frame-*.ppm[320x240]" +dither -colors 32 \
    -layers Optimize "$gif"
rm -rf "$frames"
echo "$gif"
