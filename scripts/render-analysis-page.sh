#!/usr/bin/env bash
# Renders an analysis page (cvanalyze --html) to a PNG in headless Chromium, to check that the page
# stands on its own in a browser and to keep a picture of it in the documentation. Not part of the
# tests: Chromium is only needed here (Debian package chromium).
#
#   scripts/render-analysis-page.sh PAGE.html OUTPUT.png [WIDTH HEIGHT]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 PAGE.html OUTPUT.png [WIDTH HEIGHT]" >&2
  exit 1
fi
page=$(realpath "$1")
output=$(realpath -m "$2")
width=${3:-1500}
height=${4:-2400}
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --user-data-dir="$profile" --hide-scrollbars \
  --window-size="$width,$height" --screenshot="$output" "file://$page" 2>/dev/null
test -s "$output"
echo "wrote $output"
