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
# Usage: [BUSY=n] [DELAYS=0,5,...] bench/trigger_races.sh [BUILD_DIR] [RUNS]   (defaults: build, 10)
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

# Each failed run names its case; the scoped trace says which release timing it was at; the
# race rounds print their own outcome.
awk -v runs="$runs" '
  /^\[       OK \]/ { name = $4; ok[name]++; seen[name] = 1 }
  /^\[  FAILED  \]/ && $4 !~ /^test/ && $0 ~ / \([0-9]+ ms\)$/ { name = $4; sub(/,$/, "", name); bad[name]++; seen[name] = 1 }
  /released [0-9]+ ms after the press/ { match($0, /released [0-9]+ ms/); at[substr($0, RSTART + 9, RLENGTH - 12)]++ }
  /^race round: / {
    line = substr($0, 13); split(line, parts, ": "); round = parts[1]; outcome = parts[2]
    tries[round]++; if (outcome != "ok") { failed[round]++; how[round] = outcome }
  }
  END {
    printf "%-80s %s\n", "case", "failed / runs"
    for (n in seen) printf "%-80s %d / %d\n", n, bad[n] + 0, ok[n] + bad[n]
    for (t in at) printf "  a hold released %s ms after its press failed %d times\n", t, at[t]
    printf "\n%-50s %s\n", "race round", "failed / tries"
    for (r in tries) printf "%-50s %d / %d%s\n", r, failed[r] + 0, tries[r], (r in how) ? "  (" how[r] ")" : ""
  }' "$log" | { read -r header; echo "$header"; sort; }
