#!/usr/bin/env bash
# Prepares a folder that, searched before mingw-w64's headers, lets clang on Linux read the
# platform's headers as the platform's own compiler does. Usage:
#   stage_kit_headers.sh OUT_DIR MINGW_INCLUDE_DIR [KMDF_DIR]
# Nothing in the headers is changed; the folder holds links to them and small wrappers for the
# quirks listed in the platform reference's README:
# - the framework headers include each other in other letter cases than their file names (the
#   platform's file system ignores case): each name they use gets a link;
# - wdfdevice.h declares the enumeration WDF_REQUEST_TYPE ahead of wdfrequest.h, which only the
#   platform's compiler accepts: the wrapper reads wdfrequest.h first, which defines it;
# - mingw's ksmedia.h expects the user-mode base types (DWORD, RECT, TCHAR) and mmreg.h's wave
#   formats, which the kit's kernel build has at that point: the wrapper includes them first;
# - mingw's wdm.h and intrin.h both define InterlockedBitTestAndSet and ...Reset: a compile that
#   uses this folder passes -D__INTRINSIC_DEFINED_<name> for both, which tells
#   intrin.h that wdm.h has them;
# - mingw's evntrace.h declares the trace levels and message flags only for user mode (behind
#   WINNT), while the kit's serves kernel-mode drivers and the framework's own source alike: the
#   wrapper opens that guard for the one include;
# - the kit's trace preprocessor writes a <source>.tmh for each driver source that includes one:
#   kit_wpp_stand_in.h plays its generated code, and each such name gets a file including it;
# - mingw 10 lacks names the current kit has: the wrappers add them after mingw's headers, from
#   the platform's documentation (kit_documented_kernel_names.h, kit_documented_audio_names.h).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mingw=$2
kmdf=${3:-}
rm -rf "$out"
mkdir -p "$out"
cat >"$out/ntddk.h" <<EOF
#pragma once
#include "$mingw/ddk/ntddk.h"
#include "$here/kit_documented_kernel_names.h"
EOF
cat >"$out/evntrace.h" <<EOF
#pragma once
#ifndef WINNT
#define WINNT 1
#include "$mingw/evntrace.h"
#undef WINNT
#else
#include "$mingw/evntrace.h"
#endif
EOF
cat >"$out/ksmedia.h" <<EOF
#pragma once
#include <windef.h>
#include <tchar.h>
#include <wingdi.h>
#include <mmreg.h>
#include <ks.h>
#include "$mingw/ksmedia.h"
#include "$here/kit_documented_audio_names.h"
EOF
if [ -n "$kmdf" ]; then
  for header in "$kmdf"/*.h; do
    ln -s "$header" "$out/$(basename "$header")"
  done
  grep -ho '#include *"[^"]*"' "$kmdf"/*.h | sed 's/.*"\(.*\)"/\1/' | sort -u | while read -r name; do
    lower=$(tr 'A-Z' 'a-z' <<<"$name")
    if [ ! -e "$out/$name" ] && [ -e "$kmdf/$lower" ]; then
      ln -s "$kmdf/$lower" "$out/$name"
    fi
  done
  rm "$out/wdfdevice.h"
  cat >"$out/wdfdevice.h" <<EOF
#pragma once
#include "wdfrequest.h"
#include "$kmdf/wdfdevice.h"
EOF
fi
