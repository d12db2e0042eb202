#!/usr/bin/env bash
# Builds the release configuration and runs the cable end to end: CorvaneLineA is loaded into the
# simulated system, a test signal is played into its render endpoint while four capture clients
# record in four other formats, and what went in and came out is printed. Extra arguments go to
# `corvane demo` (e.g. --realtime, --seconds 5, --verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
log=build/release-build.log
mkdir -p build
echo "building (release; log in $log) ..."
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)" --target corvane; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "build failed; see $log" >&2
  exit 1
fi
exec build/release/host/corvane/corvane demo "$@"
