#!/usr/bin/env bash
# Builds the core's libFuzzer targets with clang and runs each for a bounded time.
#   tools/fuzz.sh <build-dir> <seconds-per-target>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-10}
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz: clang++ not found (run tools/setup.sh)" >&2; exit 1; }

# The build's output is kept in a log and shown in full when the build fails.
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
        -DVELMOR_BUILD_PYTHON=OFF -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_ENGINE=OFF -DVELMOR_FUZZ=ON \
        >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; echo "fuzz: configuring the fuzz build failed" >&2; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 \
    || { cat "$build/build.log" >&2; echo "fuzz: building the fuzz targets failed" >&2; exit 1; }

status=0
for src in cpp/core/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds="cpp/core/fuzz/seeds/$name"
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    if "$build/cpp/core/$name" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 \
        -print_final_stats=0 "${args[@]}" >"$build/$name.log" 2>&1; then
        echo "fuzz: $name: $(grep -Eo 'Done [0-9]+ runs' "$build/$name.log" | tail -n1 || echo ok)"
    else
        echo "fuzz: $name FAILED; the log follows" >&2
        tail -n 40 "$build/$name.log" >&2
        status=1
    fi
done
exit $status
