#!/usr/bin/env bash
# Builds the release configuration and runs the cable end to end: CorvaneLineA is loaded into the
# simulated system, a test signal is played into its render endpoint while four capture clients
# record in four other formats, and what went in and came out is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/host/corvane/corvane demo "$@"
