#!/usr/bin/env bash
# Compiles every driver file against the platform's own headers in place of ours: the framework's
# KMDF 1.31 headers and mingw-w64's kernel, KS and wave-format headers, with our acx.h (no
# independent one exists) and the driver's own options, warnings as errors. Usage:
#   compile_against_kit.sh CLANG KMDF_DIR MINGW_INCLUDE_DIR OUR_INCLUDE_DIR WORK_DIR -- FLAGS... -- FILES...
# Exits 77 (a skip) when KMDF_DIR holds no framework headers, as on a user's machine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clang=$1
kmdf=$2
mingw=$3
ours=$4
work=$5
shift 5
if [ ! -f "$kmdf/wdf.h" ]; then
  echo "SKIP: the framework's KMDF 1.31 headers are not at $kmdf (they sit beside the project only in developer sessions and CI)"
  exit 77
fi
if [ ! -f "$mingw/ddk/ntddk.h" ]; then
  echo "mingw-w64's kernel headers are not at $mingw/ddk (scripts/setup-deps.sh installs mingw-w64-x86-64-dev)"
  exit 1
fi
stage="$work/kit_headers"
bash "$here/stage_kit_headers.sh" "$stage" "$mingw" "$kmdf" || exit 1
# Our acx.h stands in for the extension's header; beside the framework's headers, its own
# includes of wdf.h and ksmedia.h reach theirs.
ln -s "$ours/acx.h" "$stage/acx.h"
ln -s "$ours/cv_platform_binding.h" "$stage/cv_platform_binding.h"

[ "${1:-}" = "--" ] || { echo "usage: $0 CLANG KMDF MINGW OURS WORK -- FLAGS... -- FILES..." >&2; exit 2; }
shift
flags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  flags+=("$1")
  shift
done
shift
# Each .tmh a driver source includes is, on the kit, the trace preprocessor's output for it.
for source in "$@"; do
  grep -ho '#include *"[^"]*\.tmh"' "$source" | sed 's/.*"\(.*\)"/\1/' | while read -r name; do
    echo "#include \"$here/kit_wpp_stand_in.h\"" >"$stage/$name"
  done
done
# The platform's headers are system headers to the kit's compiler, so their own warnings are not
# the driver's. STRICT gives each framework handle its own type, as the kit's build does. The
# framework's WDF_DECLARE_CONTEXT_TYPE_WITH_NAME expands, in the driver's own header, to
# `extern "C" ... extern const`, which the platform's compiler takes without a word and clang
# warns about; that warning is the framework header's, not the driver's.
# RUN_WPP is defined in a build whose sources are traced (the project files define it too); the
# kernel header declares WmiTraceMessage only then.
flags+=(--target=x86_64-w64-mingw32 -fms-extensions -ffreestanding -DSTRICT -DRUN_WPP -Wno-duplicate-decl-specifier
        -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet -D__INTRINSIC_DEFINED_InterlockedBitTestAndReset
        -isystem "$stage" -isystem "$mingw/ddk" -isystem "$mingw")

log="$work/compile.log"
bash "$here/../portability/compile_for_windows.sh" "$clang" "$work/objects" -- "${flags[@]}" -- "$@" >"$log" 2>&1
status=$?
cat "$log"
if [ $status -ne 0 ]; then
  # Sort the errors by whose declarations they concern, so that a failure says where to look.
  errors=$(grep -E '(error|warning):' "$log" | sort -u)
  acx=$(grep -E "Acx|ACX_" <<<"$errors")
  trace=$(grep -E "TRACE_LEVEL_|TRACE_MESSAGE_|WPP_|Wpp|WmiTrace" <<<"$errors" | grep -vE "Acx|ACX_")
  other=$(grep -vE "Acx|ACX_|TRACE_LEVEL_|TRACE_MESSAGE_|WPP_|Wpp|WmiTrace" <<<"$errors")
  echo
  echo "== against the platform's headers: $(grep -c . <<<"$errors") distinct errors and warnings"
  [ -n "$acx" ] && echo "-- audio class extension names ($(grep -c . <<<"$acx")):" && echo "$acx"
  [ -n "$trace" ] && echo "-- trace preprocessor names ($(grep -c . <<<"$trace")):" && echo "$trace"
  [ -n "$other" ] && echo "-- kernel, framework and other names ($(grep -c . <<<"$other")):" && echo "$other"
fi
exit $status
