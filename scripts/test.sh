#!/usr/bin/env bash
# Builds and runs every test through CTest in the normal, address+undefined and thread-sanitizer
# builds (CV_TEST_PRESETS overrides the list, e.g. CV_TEST_PRESETS=debug).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=$(nproc)
for preset in ${CV_TEST_PRESETS:-debug asan tsan}; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
