#!/bin/sh
# Builds the program and opens it on the user's display. Escape ends it.
set -eu
cd "$(dirname "$0")"
tools/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUBOIDE_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target cuboide
exec build/cuboide
