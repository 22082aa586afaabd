#!/usr/bin/env bash
# Builds the core's libFuzzer targets with clang and runs each for a bounded time.
#   tools/fuzz.sh <build-dir> <seconds-per-target> [build]
# With "build" it only builds the targets. The same build makes the engine under
# AddressSanitizer and UBSan, <build-dir>/package/velmor/bin/keld, for `make engine-sanitized`.
# The targets run side by side, $JOBS at a time (default: one per processor); each gets the
# whole time of its own. AddressSanitizer and UndefinedBehaviorSanitizer both stop a target at
# their first report, so memory errors and undefined behaviour fail the step like a crash;
# the input that caused it is kept as <build-dir>/artifacts/<target>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/fuzz}
seconds=${2:-10}
jobs=${JOBS:-$(nproc)}
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz: clang++ not found (run tools/setup.sh)" >&2; exit 1; }

# The build's output is kept in a log and shown in full when the build fails.
# -O1, as libFuzzer's targets are usually built: the sanitizers' reports stay precise and the
# instrumented core compiles in a fraction of the time of -O2 (all but the engine's inference
# code, which no target reaches: see cpp/core/CMakeLists.txt).
mkdir -p "$build"
# A build directory configured before the sanitized engine was part of it is configured again.
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^VELMOR_BUILD_ENGINE:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$root/tools/ccache-launch.sh" \
        -DVELMOR_BUILD_PYTHON=OFF -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_ENGINE=ON -DVELMOR_FUZZ=ON \
        >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; echo "fuzz: configuring the fuzz build failed" >&2; exit 1; }
fi
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 \
    || { cat "$build/build.log" >&2; echo "fuzz: building the fuzz targets failed" >&2; exit 1; }
[ "${3:-}" != build ] || exit 0

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/artifacts"

# Runs one target; its output goes to <build>/<name>.log, its exit status to <build>/<name>.status.
run_target() {
    local name=$1 corpus="$build/corpus/$1" seeds="cpp/core/fuzz/seeds/$1" status=0
    mkdir -p "$corpus"
    local args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    "$build/cpp/core/$name" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 \
        -print_final_stats=0 -artifact_prefix="$build/artifacts/$name-" "${args[@]}" \
        >"$build/$name.log" 2>&1 || status=$?
    echo "$status" >"$build/$name.status"
}

names=()
for src in cpp/core/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    names+=("$name")
    rm -f "$build/$name.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$name" &
done
wait

status=0
for name in "${names[@]}"; do
    if [ "$(cat "$build/$name.status" 2>/dev/null)" = 0 ]; then
        echo "fuzz: $name: $(grep -Eo 'Done [0-9]+ runs' "$build/$name.log" | tail -n1 || echo ok)"
    else
        echo "fuzz: $name FAILED; the log follows" >&2
        tail -n 40 "$build/$name.log" >&2
        status=1
    fi
done
exit $status
