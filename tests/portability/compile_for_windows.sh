#!/usr/bin/env bash
# Compiles driver files for the platform's target. Usage:
#   compile_for_windows.sh COMPILER OBJECT_DIR -- FLAGS... -- FILES...
# A .cpp file is compiled to an object; a header is compiled on its own, so that each one
# carries its own includes as the platform's build of any single file would need.
set -uo pipefail
compiler=$1
objects=$2
shift 2
[ "${1:-}" = "--" ] || { echo "usage: $0 COMPILER OBJECT_DIR -- FLAGS... -- FILES..." >&2; exit 2; }
shift
flags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  flags+=("$1")
  shift
done
shift
mkdir -p "$objects"
count=0
failed=0
for file in "$@"; do
  count=$((count + 1))
  object="$objects/$(echo "$file" | tr '/' '_').obj"
  # The vector kernel files alone use the vector registers, with the instruction set they name.
  file_flags=("${flags[@]}")
  case "$file" in
    *_sse41.cpp | *_avx2.cpp)
      file_flags=()
      for flag in "${flags[@]}"; do
        [ "$flag" = "-mgeneral-regs-only" ] || file_flags+=("$flag")
      done
      case "$file" in
        *_sse41.cpp) file_flags+=(-msse4.1) ;;
        *_avx2.cpp) file_flags+=(-mavx2) ;;
      esac
      ;;
  esac
  case "$file" in
    *.h) command=("$compiler" "${file_flags[@]}" -x c++ -include "$file" -fsyntax-only /dev/null) ;;
    *) command=("$compiler" "${file_flags[@]}" -c "$file" -o "$object") ;;
  esac
  if ! "${command[@]}"; then
    echo "does not compile for the platform: $file"
    failed=$((failed + 1))
  fi
done
echo "compiled $count driver files for the platform; $failed did not compile"
[ "$count" -gt 0 ] && [ "$failed" -eq 0 ]
