#!/usr/bin/env bash
# Runs the engine's tests (tests/engine) against the engine that the fuzz build makes under
# AddressSanitizer and UBSan.
#   tools/engine-sanitized.sh <fuzz-build-dir> [processes]
# The tests find the engine through KELD_PATH. Either sanitizer's report ends the engine with the
# exit status 86, which the engine never gives itself, so that a test expecting a failed fit does
# not pass on a memory error. The sanitized engine runs some ten times slower than the release
# one, so the tests are dealt in turn to a few pytest processes side by side (default: 3, at most
# $JOBS): the slow fits, which sit next to each other in the files, land in different ones. Each
# process keeps its output in <fuzz-build-dir>/engine-tests-<k>.log, shown when it fails.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: engine-sanitized.sh <fuzz-build-dir> [processes]}
processes=${2:-3}
[ "$processes" -le "${JOBS:-$processes}" ] || processes=$JOBS
[ "$processes" -ge 1 ] || processes=1
python=.venv/bin/python
export KELD_PATH=$(cd "$build" && pwd)/package/velmor/bin
[ -x "$KELD_PATH/keld" ] || { echo "engine-sanitized: no sanitized engine in $KELD_PATH (run make fuzz-build)" >&2; exit 1; }
export ASAN_OPTIONS=exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86

mapfile -t tests < <("$python" -m pytest -q -p no:cacheprovider --collect-only tests/engine | grep '::')
[ ${#tests[@]} -gt 0 ] || { echo "engine-sanitized: no tests collected from tests/engine" >&2; exit 1; }

rm -f "$build"/engine-tests-*.log
pids=()
for ((k = 0; k < processes; k++)); do
    share=()
    for ((i = k; i < ${#tests[@]}; i += processes)); do share+=("${tests[i]}"); done
    [ ${#share[@]} -gt 0 ] || continue
    "$python" -m pytest -q -p no:cacheprovider "${share[@]}" >"$build/engine-tests-$k.log" 2>&1 &
    pids[k]=$!
done
status=0
for k in "${!pids[@]}"; do
    if ! wait "${pids[k]}"; then
        status=1
        cat "$build/engine-tests-$k.log"
    fi
done
[ "$status" = 0 ] && echo "engine-sanitized: ${#tests[@]} tests of tests/engine passed against the sanitized engine"
exit "$status"
