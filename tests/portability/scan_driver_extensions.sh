#!/usr/bin/env bash
# Rejects what only GCC and clang understand in driver files: builtins, attributes, inline
# assembly, __-prefixed extension keywords and GNU syntax. Whatever the driver needs from a
# compiler it reaches through a name the platform's headers also provide (platform/include
# declares them for both compilers). Usage: scan_driver_extensions.sh FILES...
set -uo pipefail
# Reserved names that the language itself defines, and the platform compiler's own intrinsic names
# that its <intrin.h> and <immintrin.h> declare (platform/include provides them for GCC and clang).
allowed='^__(VA_ARGS|VA_OPT|LINE|FILE|cplusplus|func|DATE|TIME)__?$|^__(cpuidex|m128i|m256i)$'
status=0
count=0
for file in "$@"; do
  count=$((count + 1))
  code=$(sed -e 's://.*$::' "$file")
  while IFS=: read -r line name; do
    [ -z "$name" ] && continue
    if ! [[ "$name" =~ $allowed ]]; then
      echo "$file:$line: compiler-specific name $name"
      status=1
    fi
  done < <(grep -noE '(^|[^A-Za-z0-9_])__[A-Za-z0-9_]+' <<<"$code" | sed -E 's/:[^_]*(__)/:\1/')
  while IFS= read -r hit; do
    [ -z "$hit" ] && continue
    echo "$file:$hit: compiler extension"
    status=1
  done < <(grep -nE '(^|[^A-Za-z0-9_])(asm|typeof)[[:space:]]*\(|\(\{|\?[[:space:]]*:|case[^:]*\.\.\.|#[[:space:]]*include_next' <<<"$code")
done
echo "scanned $count driver files for compiler extensions"
[ "$count" -gt 0 ] && exit $status
exit 1
