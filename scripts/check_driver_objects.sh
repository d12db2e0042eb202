#!/usr/bin/env bash
# Disassembles driver object files and fails on any floating-point instruction: x87, and SSE/AVX
# floating-point arithmetic, comparisons, conversions, FMA and MXCSR access. Vector registers are
# allowed only in the named vector kernel files (*_sse41.cpp.o: XMM registers only; *_avx2.cpp.o:
# XMM and YMM); every other driver object must not name a vector, MMX or x87 register at all.
#
# Usage: check_driver_objects.sh OBJDUMP OBJECT...
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 OBJDUMP OBJECT..." >&2
  exit 2
fi
objdump=$1
shift

float_mnemonic='^(f[a-z0-9]*|v?(add|sub|mul|div|sqrt|min|max|rcp|rsqrt|round|dp|hadd|hsub|addsub|getexp|getmant|scalef|rndscale|reduce|range|fixupimm)(ps|pd|ss|sd|ph|sh)[xyzlq]?|v?cmp[a-z]*(ps|pd|ss|sd|ph|sh)|v?u?comis[sdh]|v?cvt[a-z0-9]*|vf(n)?m(add|sub)[a-z0-9]*|vfmaddsub[a-z0-9]*|vfmsubadd[a-z0-9]*|v?(ld|st)mxcsr)$'
any_vector_register='%([xyz]mm[0-9]+|mm[0-7]|st\b|st\(|k[0-7]\b)'
wider_than_xmm='%([yz]mm[0-9]+|mm[0-7]|st\b|st\(|k[0-7]\b)'
wider_than_ymm='%(zmm[0-9]+|mm[0-7]|st\b|st\(|k[0-7]\b)'

failures=0
checked=0
for object in "$@"; do
  # Mnemonic and operands of each instruction line ("  1f:\tmov    %rdi,%rax"), prefixes dropped.
  if ! listing=$("$objdump" -d --no-show-raw-insn -w "$object"); then
    echo "$object: cannot be disassembled" >&2
    failures=$((failures + 1))
    continue
  fi
  instructions=$(awk -F'\t' '$1 ~ /^ *[0-9a-f]+:$/ && NF >= 2 { print $2 }' <<<"$listing" |
    sed -E 's/^((lock|rep|repz|repnz|repe|repne|notrack|bnd|data16|addr32|cs|ds|es|ss|fs|gs) +)+//')
  checked=$((checked + 1))
  case "$(basename "$object")" in
    *_sse41.cpp.o) register_pattern=$wider_than_xmm ;;
    *_avx2.cpp.o) register_pattern=$wider_than_ymm ;;
    *) register_pattern=$any_vector_register ;;
  esac
  found=$( (awk '{ print $1 }' <<<"$instructions" | grep -E "$float_mnemonic" || true) | sort | uniq -c)
  if [[ -n $found ]]; then
    echo "$object: floating-point instructions:" >&2
    echo "$found" >&2
    failures=$((failures + 1))
  fi
  registers=$(grep -E "$register_pattern" <<<"$instructions" | head -5 || true)
  if [[ -n $registers ]]; then
    echo "$object: registers this file may not use, e.g.:" >&2
    echo "$registers" >&2
    failures=$((failures + 1))
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "$failures problem(s) in $checked object file(s)" >&2
  exit 1
fi
echo "no floating-point instruction in $checked driver object file(s)"
