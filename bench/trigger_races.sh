#!/usr/bin/env bash
# How often the trigger's races still leave the user stuck, with the real program: the
# desktop tests that let go of a hold-to-talk trigger 0-160 ms after its press (F2, left Alt,
# left Ctrl, right Alt) and that tap a second stop 30 ms after the first, run RUNS times
# each in one private desktop session. Prints, per case, the runs that failed and where.
#
# Usage: bench/trigger_races.sh [BUILD_DIR] [RUNS]     (defaults: build, 10)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-10}
binary="$build/tests/lib/lib_dictation_road_desktop_test"
[ -x "$binary" ] || { echo "no $binary: build with -DVOCALITH_TESTS=ON" >&2; exit 2; }
filter='Road/HoldLetGoEarly.*:DictationRoad.ASecondStopTapThirtyMsLaterLeavesTheTriggerAndEscAsTheyWere'

log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$here/scripts/with-desktop" "$binary" --gtest_filter="$filter" --gtest_repeat="$runs" >"$log" 2>&1 || true

# Each failed run names its case; the scoped trace says which release timing it was at.
awk -v runs="$runs" '
  /^\[       OK \]/ { name = $4; ok[name]++; seen[name] = 1 }
  /^\[  FAILED  \]/ && $4 !~ /^test/ && $0 ~ / \([0-9]+ ms\)$/ { name = $4; sub(/,$/, "", name); bad[name]++; seen[name] = 1 }
  /released [0-9]+ ms after the press/ { match($0, /released [0-9]+ ms/); at[substr($0, RSTART + 9, RLENGTH - 12)]++ }
  END {
    printf "%-80s %s\n", "case", "failed / runs"
    for (n in seen) printf "%-80s %d / %d\n", n, bad[n] + 0, ok[n] + bad[n]
    for (t in at) printf "  a hold released %s ms after its press failed %d times\n", t, at[t]
  }' "$log"
