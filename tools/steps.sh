#!/usr/bin/env bash
# Runs make targets in stages and ends with the time each took, so that a slow step is seen.
#   tools/steps.sh <make> <stage>...
# A stage is one or more lanes separated by "|"; a lane is one or more targets, run one after
# the other. The lanes of a stage run side by side; the next stage starts when all of them have
# ended, and none starts after a failed step. A lane ends at its first failed step.
#
# The first lane of a stage runs at the normal priority, the others under nice: put the steps
# whose tests measure time (pytest) first, so that the builds beside them take only the
# processors they leave.
#
# A stage of one lane shows its output as it comes; a step that runs beside others keeps its
# output in build/steps/<step>.log and shows it as a whole when it ends, so that the lines of
# two steps never mix. The table gives each step's wall-clock time and its CPU time (user +
# system time of everything it ran), which stays comparable on a busy machine; the total is the
# wall-clock time of the whole run and the sum of the CPU times.
set -uo pipefail
make=${1:?usage: steps.sh <make> <stage>...}
shift
logs=build/steps
rm -rf "$logs"
mkdir -p "$logs"
started=$(date +%s.%N)
TIMEFORMAT='%R %U %S'

# run_step <step> <shown|kept> [nice level]: runs one target; its times go to <logs>/<step>.time and its
# exit status to <logs>/<step>.status.
run_step() {
    local step=$1 output=$2 status=0
    if [ "$output" = shown ]; then
        { time "$make" --no-print-directory "$step" 2>&3; } 3>&2 2>"$logs/$step.time" || status=$?
    else
        { time ${3:+nice -n "$3"} "$make" --no-print-directory "$step" >"$logs/$step.log" 2>&1; } 2>"$logs/$step.time" || status=$?
        flock "$logs/.output" sh -c 'echo "== $1"; cat "$2"' sh "$step" "$logs/$step.log"
    fi
    echo "$status" >"$logs/$step.status"
    return "$status"
}

# run_lane <steps> <shown|kept> [nice level]
run_lane() {
    local step
    for step in $1; do run_step "$step" "$2" "${3:-}" || return 1; done
}

steps=()
failed=0
for stage in "$@"; do
    IFS='|' read -ra lanes <<<"$stage"
    for lane in "${lanes[@]}"; do
        for step in $lane; do steps+=("$step"); done
    done
    if [ ${#lanes[@]} = 1 ]; then
        run_lane "${lanes[0]}" shown || failed=1
    else
        run_lane "${lanes[0]}" kept &
        for lane in "${lanes[@]:1}"; do run_lane "$lane" kept 10 & done
        wait
        for lane in "${lanes[@]}"; do
            for step in $lane; do
                [ "$(cat "$logs/$step.status" 2>/dev/null)" = 0 ] || { failed=1; break; }
            done
        done
    fi
    [ "$failed" = 0 ] || break
done

echo "step times (wall, cpu):"
cpu_total=0
for step in "${steps[@]}"; do
    if [ ! -f "$logs/$step.status" ]; then
        printf "  %-16s  not run\n" "$step"
        continue
    fi
    read -r wall user sys <"$logs/$step.time"
    mark=""; [ "$(cat "$logs/$step.status")" = 0 ] || mark="  FAILED"
    cpu_total=$(awk -v t="$cpu_total" -v u="$user" -v s="$sys" 'BEGIN { print t + u + s }')
    awk -v n="$step" -v w="$wall" -v u="$user" -v s="$sys" -v m="$mark" \
        'BEGIN { printf "  %-16s %8.1f s %8.1f s%s\n", n, w, u + s, m }'
done
awk -v w="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" -v c="$cpu_total" \
    'BEGIN { printf "  %-16s %8.1f s %8.1f s\n", "total", w, c }'
exit "$failed"
