#!/usr/bin/env bash
# Renders an analysis page (corvane analyze --html) to a PNG in headless Chromium, to check that the
# page stands on its own in a browser and to keep a picture of it in the documentation. Not part of
# the tests: Chromium is only needed here (Debian package chromium).
#
#   scripts/render-analysis-page.sh PAGE.html OUTPUT.png [WIDTH]
#
# The picture holds the whole page, not just the first screenful: the page is laid out once at the
# given width to learn its full height, and the screenshot is then taken with a window that tall.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 PAGE.html OUTPUT.png [WIDTH]" >&2
  exit 1
fi
page=$(realpath "$1")
output=$(realpath -m "$2")
width=${3:-1800}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

browser() {
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --disable-sync --no-first-run --user-data-dir="$work/profile" --hide-scrollbars "$@" 2>/dev/null
}

# A copy of the page beside the original (so relative links still resolve) that writes its laid-out
# height into the document, which --dump-dom then prints.
measure="$(dirname "$page")/.measure-$$-$(basename "$page")"
trap 'rm -rf "$work" "$measure"' EXIT
sed 's|</body>|<script>document.body.setAttribute("data-page-height", Math.ceil(document.documentElement.getBoundingClientRect().height + 40));</script></body>|' \
  "$page" >"$measure"
height=$(browser --window-size="$width,1000" --dump-dom "file://$measure" |
  sed -n 's/.*data-page-height="\([0-9]*\)".*/\1/p' | head -n 1)
if [ -z "$height" ]; then
  echo "$0: could not measure the height of $page" >&2
  exit 1
fi
browser --window-size="$width,$height" --screenshot="$output" "file://$page"
test -s "$output"
echo "wrote $output (${width}x${height})"
