#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests, fuzzers and benchmarks need; quick when all
# are present. With the argument `arm64`, also the aarch64 cross compiler and qemu's user-mode
# emulators, for the arm64 presets and tools/release.sh. Run as root (or through sudo).
#   tools/install-deps.sh [arm64]
set -euo pipefail
packages=(cmake ninja-build g++ clang lld libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev busybox-static iproute2)
for arg in "$@"; do
  case $arg in
    arm64) packages+=(g++-aarch64-linux-gnu qemu-user-static) ;;
    *) echo "usage: tools/install-deps.sh [arm64]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
