#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers, the fuzz
# preset) and runs each from its seed corpus in tests/fuzz/corpus for a bounded time. The corpus
# in the repository is only read: each run works on a copy. A crash, a sanitizer report or a
# violated check fails the script and leaves the input in the printed folder. Each target's line
# says how many inputs it ran and how many per second (over the measured wall time of its run; on
# a shared machine, read it next to `uptime`).
#
# Every target runs with -reload=0: its corpus folder is its own, so libFuzzer's periodic rereading
# of it (for inputs other jobs might have added) finds nothing and cost about 2% of the run.
#
# fuzz_stream_calls runs with libFuzzer's per-input leak check off: its kept world grows histories
# across inputs, so that check would rerun and scan the heap after a third of all inputs. The target
# scans for leaks itself every 4096 inputs, and LeakSanitizer's exit check still fails the run.
#
#   CV_FUZZ_SECONDS   seconds per target (default 20)
#   CV_FUZZ_JOBS      build jobs (default 3)
#   CV_FUZZ_TARGETS   the targets to run, space-separated (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${CV_FUZZ_SECONDS:-20}
read -r -a targets <<<"${CV_FUZZ_TARGETS:-fuzz_format_offer fuzz_stream_calls fuzz_trace_file fuzz_audio_file}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${CV_FUZZ_JOBS:-3}" --target "${targets[@]}" CorvaneLineA CorvaneLineB >/dev/null

echo "load: $(uptime)"
failed=0
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/artifacts"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  extra=()
  if [[ $target == fuzz_stream_calls ]]; then
    extra=(-detect_leaks=0)
  fi
  started=$(date +%s%N)
  if build/fuzz/tests/fuzz/"$target" "${extra[@]}" -seed=1 -reload=0 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
    elapsed_ms=$((($(date +%s%N) - started) / 1000000))
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo 0)
    echo "$target: $runs inputs in $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s," \
      "$((runs * 1000 / (elapsed_ms > 0 ? elapsed_ms : 1))) inputs/s, no finding"
    rm -rf "$work"
  else
    echo "$target: FAILED; input and log in $work"
    grep -E 'ERROR|runtime error|invariant|answered|SUMMARY' "$work/log" | head -20 || true
    failed=1
  fi
done
exit "$failed"
