#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12 (as root, or through sudo), skipping what
# is already installed.
set -euo pipefail
# clang and its runtime libraries build and run the libFuzzer targets (scripts/fuzz.sh) and compile the
# driver for the Windows target; libsndfile, CLI11 and nlohmann-json serve the corvane command; FFTW
# and gnuplot the analysis; mingw-w64's kernel headers are the independent declarations the platform
# tests hold ours to.
packages=(g++ clang cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
          libsndfile1-dev libsoxr-dev libcli11-dev nlohmann-json3-dev pkg-config libfftw3-dev gnuplot-nox
          mingw-w64-x86-64-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
