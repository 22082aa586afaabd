#!/usr/bin/env bash
# Runs make targets one after the other and ends with the time each took, so that a slow step
# is seen: wall-clock time, and CPU time (user + system of everything the step ran), which
# stays comparable on a busy machine. The first failing step ends the run; the table still
# shows the steps up to it.
#   tools/steps.sh <make> <target>...
set -uo pipefail
make=${1:?usage: steps.sh <make> <target>...}
shift

times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
TIMEFORMAT='%R %U %S'
exec 3>&2

rows=()
total_wall=0
total_cpu=0
failed=""
for step in "$@"; do
    status=0
    { time "$make" --no-print-directory "$step" 2>&3; } 2>"$times_file" || status=$?
    read -r wall user sys <"$times_file"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
    rows+=("$step $wall $cpu")
    total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN { print a + b }')
    total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
    if [ "$status" != 0 ]; then failed=$step; break; fi
done

echo "step times (wall, cpu):"
for row in "${rows[@]}"; do
    read -r step wall cpu <<<"$row"
    mark=""; [ "$step" = "$failed" ] && mark="  FAILED"
    awk -v s="$step" -v w="$wall" -v c="$cpu" -v m="$mark" 'BEGIN { printf "  %-8s %8.1f s %8.1f s%s\n", s, w, c, m }'
done
awk -v w="$total_wall" -v c="$total_cpu" 'BEGIN { printf "  %-8s %8.1f s %8.1f s\n", "total", w, c }'
[ -z "$failed" ]
