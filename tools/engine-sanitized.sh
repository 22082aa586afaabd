#!/usr/bin/env bash
# Runs the engine's tests (tests/engine) against the engine that the fuzz build makes under
# AddressSanitizer and UBSan.
#   tools/engine-sanitized.sh <fuzz-build-dir> [processes]
# The tests find the engine through KELD_PATH. Either sanitizer's report ends the engine with the
# exit status 86, which the engine never gives itself, so that a test expecting a failed fit does
# not pass on a memory error. The tests run in pytest worker processes (pytest-xdist; default: one
# per processor, $JOBS when set), an idle worker taking tests from a busy one's share, so that the
# slowest fits do not wait for each other; numpy's BLAS keeps to one thread in each (see the
# Makefile's pytest). The output is kept in <fuzz-build-dir>/engine-tests.log, shown when it fails.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: engine-sanitized.sh <fuzz-build-dir> [processes]}
processes=${2:-${JOBS:-$(nproc)}}
[ "$processes" -ge 1 ] || processes=1
python=.venv/bin/python
export KELD_PATH=$(cd "$build" && pwd)/package/velmor/bin
[ -x "$KELD_PATH/keld" ] || { echo "engine-sanitized: no sanitized engine in $KELD_PATH (run make fuzz-build)" >&2; exit 1; }
export ASAN_OPTIONS=exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
export OPENBLAS_NUM_THREADS=1

log="$build/engine-tests.log"
if ! "$python" -m pytest -q -p no:cacheprovider -n "$processes" --dist worksteal tests/engine >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
echo "engine-sanitized: $(grep -Eo '[0-9]+ passed' "$log" | tail -n1) in tests/engine against the sanitized engine"
