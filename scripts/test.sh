#!/usr/bin/env bash
# Builds and runs every test through CTest in the normal, address+undefined and thread-sanitizer
# builds. CV_TEST_PRESETS overrides the list (e.g. CV_TEST_PRESETS=debug), CV_TEST_JOBS the number of
# parallel jobs (default: the number of cores). A passing test takes one short line; a failing one
# prints its whole output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=${CV_TEST_JOBS:-$(nproc)}
brief() {
  # "12/340 Test  #53: Name ......   Passed    2.52 sec" -> "  ok    Name (2.52 s)"
  sed -u -E \
    -e '/^ +Start +[0-9]+: /d' \
    -e 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+)( +# GetParam\(\) = .*)? \.*( +)Passed +([0-9.]+) sec$/  ok    \1 (\4 s)/'
}
for preset in ${CV_TEST_PRESETS:-debug asan tsan}; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --output-on-failure | brief
done
