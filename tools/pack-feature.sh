#!/usr/bin/env bash
# Packs the Dev Container Feature in devcontainer/lanternfall-hook with relay binaries into one
# tarball, the way the Dev Containers tooling packs a Feature: a gzip tarball of the folder's
# contents, devcontainer-feature.json at its top. Entries in name order, owned by root, modes
# normalised and every time stamp SOURCE_DATE_EPOCH (else the last commit's), so one commit gives
# the same bytes anywhere. Each ARCH=BINARY (ARCH as `uname -m` names it: x86_64, aarch64) becomes
# bin/lanternfall-hook-ARCH, where the Feature's install.sh looks for it.
#   tools/pack-feature.sh OUT.tgz ARCH=BINARY...
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# < 2)); then
  echo "usage: tools/pack-feature.sh OUT.tgz ARCH=BINARY..." >&2
  exit 2
fi
out=$1
shift
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$out.new"' EXIT
cp -R "$root/devcontainer/lanternfall-hook/." "$scratch/"
mkdir "$scratch/bin"
for pair in "$@"; do
  arch=${pair%%=*}
  binary=${pair#*=}
  case $arch in
    x86_64 | aarch64) ;;
    *) echo "pack-feature.sh: $arch: the architectures are x86_64 and aarch64" >&2; exit 2 ;;
  esac
  cp "$binary" "$scratch/bin/lanternfall-hook-$arch"
  chmod 0755 "$scratch/bin/lanternfall-hook-$arch"
done
# Whatever umask the checkout had: readable by all, written by the owner only.
chmod -R u+rw,go-w,go+rX "$scratch"
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -cf - -C "$scratch" . | gzip -9n >"$out.new"
mv -f "$out.new" "$out"
