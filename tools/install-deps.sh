#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests, fuzzers and benchmarks need, and the pinned npm
# packages of tools/npm into build/npm (never system-wide); quick when all are present. With the
# argument `arm64`, also the aarch64 cross compiler and qemu's user-mode emulators, for the arm64
# presets and tools/release.sh, and an aarch64 static busybox in build/deps for the images of the
# arm64 Dev Container tests. Run as root (or through sudo).
#   tools/install-deps.sh [arm64]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake ninja-build g++ clang lld libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev busybox-static iproute2 docker.io
          openssh-server openssh-client podman runc containernetworking-plugins skopeo
          docker-registry openssl valgrind python3)
arm64=false
for arg in "$@"; do
  case $arg in
    arm64) packages+=(g++-aarch64-linux-gnu qemu-user-static); arm64=true ;;
    *) echo "usage: tools/install-deps.sh [arm64]" >&2; exit 2 ;;
  esac
done
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
sudo=""
[[ $(id -u) -ne 0 ]] && sudo=sudo
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm: exactly the versions of tools/npm/package-lock.json, again only when the lock changed.
npm_dir=$root/build/npm
if ! cmp -s "$root/tools/npm/package-lock.json" "$npm_dir/package-lock.json" ||
   [[ ! -f $npm_dir/node_modules/.package-lock.json ]]; then
  echo "installing npm packages into build/npm"
  mkdir -p "$npm_dir"
  cp "$root/tools/npm/package.json" "$root/tools/npm/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The aarch64 busybox, from Debian's busybox-static for arm64, fetched with a private apt state
# in build/deps so that the machine's own package configuration stays as it is.
busybox=$root/build/deps/busybox-aarch64
if $arm64 && [[ ! -x $busybox ]]; then
  echo "fetching busybox-static:arm64 into build/deps"
  apt_dir=$root/build/deps/apt-arm64
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
  : >"$apt_dir/status"
  apt_opts=(-qq -o APT::Architecture=arm64 -o APT::Architectures=arm64
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
            -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update
  (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download busybox-static:arm64)
  dpkg-deb --fsys-tarfile "$apt_dir"/debs/busybox-static_*_arm64.deb |
    tar -xOf - ./bin/busybox >"$busybox.new"
  chmod 0755 "$busybox.new"
  mv "$busybox.new" "$busybox"
  rm -rf "$apt_dir"
fi
