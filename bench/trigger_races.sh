#!/usr/bin/env bash
# How often the trigger's races still leave the user stuck, with the real program, in one
# private desktop session:
# - hold-to-talk let go 0-160 ms after its press, and a second stop tap 30 ms after the first
#   (F2, left Alt, left Ctrl, right Alt);
# - Esc right after the press, Esc right after the release, and a second tap right after the
#   first, each DELAYS ms later, for F2, left Ctrl, left Alt and right Alt, tapped and held.
# Each case runs RUNS times. Prints, per case and per round, the runs that failed and how.
# BUSY=n runs n busy loops beside it, for a loaded machine.
#
# FILTER=gtest-filter runs only some of the cases (two halves can run side by side);
# LOG=file keeps the whole output.
#
# Usage: [BUSY=n] [DELAYS=0,5,...] [FILTER=...] bench/trigger_races.sh [BUILD_DIR] [RUNS]
#        (defaults: no busy loops, 0,5,10,20,30,50,75,100 ms, all cases, build, 10 runs)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-10}
delays=${DELAYS:-0,5,10,20,30,50,75,100}
busy=${BUSY:-0}
binary="$build/tests/lib/lib_dictation_road_desktop_test"
[ -x "$binary" ] || { echo "no $binary: build with -DVOCALITH_TESTS=ON" >&2; exit 2; }
filter=${FILTER:-'Road/HoldLetGoEarly.*:DictationRoad.ASecondStopTapThirtyMsLaterLeavesTheTriggerAndEscAsTheyWere:Road/TriggerRaces.*'}

log=$(mktemp)
loops=()
finish() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$log"
}
trap finish EXIT
for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  loops+=($!)
done

VOCALITH_RACE_DELAYS=$delays "$here/scripts/with-desktop" "$binary" --gtest_filter="$filter" \
  --gtest_repeat="$runs" >"$log" 2>&1 || true
[ -z "${LOG:-}" ] || cp "$log" "$LOG"

# Each failed run names its case; the scoped trace says which release timing it was at; the
# race rounds print their own outcome ("ok", for an Esc whether the program took it or the
# window had it, or how the round failed).
awk -v runs="$runs" '
  /^\[       OK \]/ { name = $4; ok[name]++; seen[name] = 1 }
  /^\[  FAILED  \]/ && $4 !~ /^test/ && $0 ~ / \([0-9]+ ms\)$/ { name = $4; sub(/,$/, "", name); bad[name]++; seen[name] = 1 }
  /released [0-9]+ ms after the press/ { match($0, /released [0-9]+ ms/); at[substr($0, RSTART + 9, RLENGTH - 12)]++ }
  /^race round: / {
    line = substr($0, 13); cut = index(line, ": "); round = substr(line, 1, cut - 1); outcome = substr(line, cut + 2)
    tries[round]++
    if (outcome ~ /^ok/) { if (outcome ~ /taken/) taken[round]++; if (outcome ~ /reached/) reached[round]++ }
    else { failed[round]++; how[round] = outcome }
  }
  END {
    printf "%-80s %s\n", "case", "failed / runs"
    for (n in seen) printf "%-80s %d / %d\n", n, bad[n] + 0, ok[n] + bad[n] | "sort"
    close("sort")
    for (t in at) printf "  a hold released %s ms after its press failed %d times\n", t, at[t]
    if (length(tries) == 0) exit
    printf "\n%-46s %-15s %s\n", "race round", "failed / tries", "Esc taken / reached the window"
    for (r in tries) {
      esc = (r ~ /Esc/) ? sprintf("%d / %d", taken[r] + 0, reached[r] + 0) : ""
      printf "%-46s %-15s %s%s\n", r, sprintf("%d / %d", failed[r] + 0, tries[r]), esc, (r in how) ? "  (last: " how[r] ")" : "" | "sort -V"
    }
    close("sort -V")
  }' "$log"
