#!/usr/bin/env bash
# Builds the release binaries for x86-64 and aarch64, their .tar.gz and .deb packages, the Dev
# Container Feature holding both (devcontainer-feature-lanternfall-hook.tgz) and the npm packages
# (lanternfall-hook-VERSION.tgz, lanternfall-hook-linux-<x64|arm64>-VERSION.tgz) into one folder,
# with a SHA256SUMS file. Every time stamp is the last commit's (SOURCE_DATE_EPOCH; npm writes a
# fixed one of its own), so two runs on one commit give the same bytes, wherever and whenever
# they run.
#   tools/release.sh [DIR]   (default build/dist; files of the same names there are replaced)
set -euo pipefail
# CPack takes the modes of directories and .deb members from the files it writes.
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/dist}")
cd "$root"
if ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  echo "release.sh: aarch64-linux-gnu-g++ is missing; run tools/install-deps.sh arm64" >&2
  exit 1
fi
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
    { echo "release.sh: no git history here; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

rm -rf build/packages
cmake --workflow --preset package
cmake --workflow --preset package-arm64

version=$(build/release/lanternfall-hook -v)
version=${version#lanternfall-hook }
mkdir -p "$out"
files=()
# arch (uname -m), Debian architecture, ELF machine as readelf names it, build directory
for target in "x86_64 amd64 X86-64 build/release" "aarch64 arm64 AArch64 build/release-arm64"; do
  read -r arch debarch machine dir <<<"$target"
  binary="lanternfall-hook-$version-linux-$arch"
  tgz="lanternfall-hook-$version-linux-$arch.tar.gz"
  deb="lanternfall-hook_${version}_$debarch.deb"
  # Each package must hold this very binary, and say its architecture.
  readelf -h "$dir/lanternfall-hook" | grep -q "Machine:.* $machine$" ||
    { echo "release.sh: $dir/lanternfall-hook is not built for $arch" >&2; exit 1; }
  [[ $(dpkg-deb --field "build/packages/$deb" Architecture) == "$debarch" ]] ||
    { echo "release.sh: $deb does not say Architecture: $debarch" >&2; exit 1; }
  dpkg-deb --fsys-tarfile "build/packages/$deb" | tar -xOf - ./usr/bin/lanternfall-hook |
    cmp -s - "$dir/lanternfall-hook" ||
    { echo "release.sh: $deb holds another binary" >&2; exit 1; }
  tar -xzOf "build/packages/$tgz" "lanternfall-hook-$version-linux-$arch/bin/lanternfall-hook" |
    cmp -s - "$dir/lanternfall-hook" ||
    { echo "release.sh: $tgz holds another binary" >&2; exit 1; }
  install -m 0755 "$dir/lanternfall-hook" "$out/$binary"
  install -m 0644 "build/packages/$tgz" "build/packages/$deb" "$out/"
  files+=("$binary" "$tgz" "$deb")
done

# The Dev Container Feature with both binaries, packed as the tests pack theirs. It must hold the
# Feature's files and these very binaries, and carry the relay's version.
feature=devcontainer-feature-lanternfall-hook.tgz
tools/pack-feature.sh "$out/$feature" x86_64=build/release/lanternfall-hook \
  aarch64=build/release-arm64/lanternfall-hook
expected='./
./bin/
./bin/lanternfall-hook-aarch64
./bin/lanternfall-hook-x86_64
./devcontainer-feature.json
./install.sh'
[[ $(tar -tzf "$out/$feature") == "$expected" ]] ||
  { echo "release.sh: $feature does not hold the Feature's files" >&2; exit 1; }
for target in "x86_64 build/release" "aarch64 build/release-arm64"; do
  read -r arch dir <<<"$target"
  tar -xzOf "$out/$feature" "./bin/lanternfall-hook-$arch" | cmp -s - "$dir/lanternfall-hook" ||
    { echo "release.sh: $feature holds another $arch binary" >&2; exit 1; }
done
[[ $(tar -xzOf "$out/$feature" ./devcontainer-feature.json) == *"\"version\": \"$version\""* ]] ||
  { echo "release.sh: $feature does not say version $version" >&2; exit 1; }
chmod 0644 "$out/$feature"
files+=("$feature")

# The npm packages, packed as the tests pack theirs: one per machine holding exactly its binary
# and naming its cpu, and the launcher package, which pins both to the relay's version.
command -v npm >/dev/null || { echo "release.sh: npm is missing; run tools/install-deps.sh" >&2; exit 1; }
tools/pack-npm.sh "$out" x86_64=build/release/lanternfall-hook \
  aarch64=build/release-arm64/lanternfall-hook
for target in "x64 build/release" "arm64 build/release-arm64"; do
  read -r cpu dir <<<"$target"
  tgz="lanternfall-hook-linux-$cpu-$version.tgz"
  [[ $(tar -tzf "$out/$tgz" | LC_ALL=C sort) == \
     $'package/README.md\npackage/bin/lanternfall-hook\npackage/package.json' ]] ||
    { echo "release.sh: $tgz does not hold the platform package's files" >&2; exit 1; }
  tar -xzOf "$out/$tgz" package/bin/lanternfall-hook | cmp -s - "$dir/lanternfall-hook" ||
    { echo "release.sh: $tgz holds another binary" >&2; exit 1; }
  meta=$(tar -xzOf "$out/$tgz" package/package.json)
  [[ $meta == *"\"version\": \"$version\""* && $meta == *"\"cpu\": [\"$cpu\"]"* ]] ||
    { echo "release.sh: $tgz does not say version $version and cpu $cpu" >&2; exit 1; }
  files+=("$tgz")
done
npm_launcher="lanternfall-hook-$version.tgz"
meta=$(tar -xzOf "$out/$npm_launcher" package/package.json)
for dependency in lanternfall-hook-linux-x64 lanternfall-hook-linux-arm64; do
  [[ $meta == *"\"$dependency\": \"$version\""* ]] ||
    { echo "release.sh: $npm_launcher does not pin $dependency to $version" >&2; exit 1; }
done
files+=("$npm_launcher")

(cd "$out" && rm -f SHA256SUMS && sha256sum -- "${files[@]}" >SHA256SUMS)
echo "release $version in $out:"
(cd "$out" && ls -l -- "${files[@]}" SHA256SUMS)
