#!/usr/bin/env bash
# Runs every real-time test many times in a row in the thread-sanitizer build, at the lowest
# scheduling priority, while twice as many busy loops as there are cores run at normal priority:
# the machine a shared CI runner can be. A real-time test must hold there: it asserts accounting,
# never that nothing was late.
#
#   bash scripts/soak-realtime.sh            # 50 runs of each real-time test
#   CV_SOAK_RUNS=5 bash scripts/soak-realtime.sh
#   CV_SOAK_BUSY=0 bash scripts/soak-realtime.sh   # without the busy loops
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${CV_SOAK_RUNS:-50}
busy=${CV_SOAK_BUSY:-$(($(nproc) * 2))}
jobs=${CV_TEST_JOBS:-$(nproc)}
# Every test that runs the simulation's clock in real time.
realtime='^(RealTime\.|ConcurrencyTest\.ClientsOnAllSlotsInRealTime$)'

bash scripts/setup-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" >/dev/null

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop_loops EXIT INT TERM
for ((i = 0; i < busy; i++)); do
  bash -c 'while :; do :; done' &
  loops+=("$!")
done
echo "soak: ${#loops[@]} busy loops at normal priority; real-time tests at nice 19, $runs runs each"

start=$(date +%s)
status=0
nice -n 19 ctest --preset tsan -R "$realtime" --repeat "until-fail:$runs" -j "$jobs" --output-on-failure || status=$?
echo "soak: $(($(date +%s) - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg), exit $status"
exit "$status"
