#!/usr/bin/env bash
# Packs the npm packages of npm/ with relay binaries, with `npm pack`, into OUTDIR: for each
# ARCH=BINARY (ARCH as `uname -m` names it: x86_64, aarch64) the platform package
# lanternfall-hook-linux-<x64|arm64>-VERSION.tgz holding the binary as bin/lanternfall-hook, and
# the launcher package lanternfall-hook-VERSION.tgz, which names both platform packages as
# optional dependencies. VERSION is the relay's (src/version.h). npm writes every entry with the
# same fixed time stamp, no owner and in name order; the modes are normalised here, so one commit
# gives the same bytes anywhere.
#   tools/pack-npm.sh OUTDIR ARCH=BINARY...
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# < 2)); then
  echo "usage: tools/pack-npm.sh OUTDIR ARCH=BINARY..." >&2
  exit 2
fi
out=$1
shift
version=$(sed -n 's/^inline constexpr char kVersion\[\] = "\(.*\)";$/\1/p' "$root/src/version.h")
[[ -n $version ]] || { echo "pack-npm.sh: no version in src/version.h" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Fills the package folder's templates in place.
fill() {
  local dir=$1 cpu=${2:-}
  sed -i -e "s/@VERSION@/$version/g" -e "s/@CPU@/$cpu/g" "$dir/package.json" "$dir/README.md"
}

dirs=()
for pair in "$@"; do
  arch=${pair%%=*}
  binary=${pair#*=}
  case $arch in
    x86_64) cpu=x64 ;;
    aarch64) cpu=arm64 ;;
    *) echo "pack-npm.sh: $arch: the architectures are x86_64 and aarch64" >&2; exit 2 ;;
  esac
  dir=$scratch/lanternfall-hook-linux-$cpu
  cp -R "$root/npm/platform" "$dir"
  fill "$dir" "$cpu"
  mkdir "$dir/bin"
  cp "$binary" "$dir/bin/lanternfall-hook"
  chmod 0755 "$dir/bin/lanternfall-hook"
  dirs+=("$dir")
done
cp -R "$root/npm/lanternfall-hook" "$scratch/lanternfall-hook"
fill "$scratch/lanternfall-hook"
chmod 0755 "$scratch/lanternfall-hook/bin/lanternfall-hook.js"
dirs+=("$scratch/lanternfall-hook")
# Whatever umask the checkout had: readable by all, written by the owner only.
chmod -R u+rw,go-w,go+rX "${dirs[@]}"

# npm with nothing of this machine's configuration and a cache of its own; packing needs no
# registry, and nothing asks one for a newer npm.
: >"$scratch/npmrc"
: >"$scratch/npmrc.global"
mkdir "$scratch/packed"
npm pack --userconfig "$scratch/npmrc" --globalconfig "$scratch/npmrc.global" \
  --cache "$scratch/cache" --no-update-notifier --loglevel=error --ignore-scripts \
  --pack-destination "$scratch/packed" "${dirs[@]}" >/dev/null
mkdir -p "$out"
for tgz in "$scratch"/packed/*.tgz; do
  chmod 0644 "$tgz"
  mv -f "$tgz" "$out/"
done
