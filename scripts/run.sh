#!/usr/bin/env bash
# Builds the release configuration and runs the cable end to end: CorvaneLineA is loaded into the
# simulated system, a test signal is played into its render endpoint while four capture clients
# record in four other formats, and what went in and came out is printed. Extra arguments go to
# `corvane demo` (e.g. --realtime, --seconds 5, --verbose). CV_TEST_JOBS sets the build's parallel
# jobs, as it does for scripts/test.sh (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=${CV_TEST_JOBS:-$(nproc)}
corvane=build/release/host/corvane/corvane
log=build/release-build.log
mkdir -p build
echo "building (release; log in $log) ..."
if ! { cmake --preset release && cmake --build --preset release -j "$jobs" --target corvane; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "build failed; see $log" >&2
  exit 1
fi
status=0
"$corvane" demo "$@" || status=$?
echo "corvane is $(pwd)/$corvane (try: $corvane route --help)"
exit "$status"
