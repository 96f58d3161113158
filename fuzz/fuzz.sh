#!/bin/sh
# Fuzzes the BMP check together with Allegro's reader behind it.
#
#   fuzz/fuzz.sh [seconds [workers]]   build, then fuzz (default 300 s, 1 worker)
#   fuzz/fuzz.sh --seeds               rewrite fuzz/corpus from the test tables
#
# Builds with clang, libFuzzer, ASan and UBSan in build/fuzz, apart from the
# CMake build. Inputs that grow coverage collect in build/fuzz/corpus next
# to the committed seeds; anything that faults lands in build/fuzz/crashes.
set -eu
cd "$(dirname "$0")/.."
out=build/fuzz
mkdir -p "$out/corpus" "$out/crashes"

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ] || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    tools/deps.sh clang-14 libclang-rt-14-dev
    cxx=$(command -v clang++-14)
fi

# The game library, and those the decoder decodes JPEG, PNG and colour profiles with.
allegro_cflags=$(pkg-config --cflags allegro libjpeg libpng lcms2)
allegro_libs=$(pkg-config --libs allegro libjpeg libpng lcms2)
common="-std=c++17 -g -O1 -Wall -Wextra -Isrc -Itests/bmp_check"
# The BMP library's sources, as CMake's bmp target has them: its folder and
# the CPU budget its colour stage cuts a profile's transform short with.
bmp_sources="src/bmp/*.cpp src/system/cpu_budget_posix.cpp"

if [ "${1:-}" = "--seeds" ]; then
    # shellcheck disable=SC2086
    "$cxx" $common $allegro_cflags fuzz/make_corpus.cpp tests/bmp_check/bmp_cases.cpp tests/bmp_check/streams.cpp \
        tests/bmp_check/bmp_decode.cpp $bmp_sources \
        $allegro_libs -ltiff -o "$out/make_corpus"
    rm -f fuzz/corpus/*.bmp
    "$out/make_corpus" fuzz/corpus
    ls fuzz/corpus
    exit 0
fi

seconds=${1:-300}
workers=${2:-1}

# shellcheck disable=SC2086
"$cxx" $common $allegro_cflags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    fuzz/fuzz_bmp.cpp fuzz/guarded_bitmaps.cpp $bmp_sources tests/bmp_check/bmp_decode.cpp \
    $allegro_libs -o "$out/fuzz_bmp"

fork=
[ "$workers" -le 1 ] || fork="-fork=$workers -ignore_crashes=1"
# shellcheck disable=SC2086
exec "$out/fuzz_bmp" -max_total_time="$seconds" -dict=fuzz/bmp.dict -max_len=16384 \
    -artifact_prefix="$out/crashes/" -print_final_stats=1 $fork "$out/corpus" fuzz/corpus
