#!/usr/bin/env bash
# Packs relay binaries into one OCI image layout archive, for Dockerfiles to `COPY --from`: an
# image index with one image per machine, each FROM-scratch-like, holding only the static binary
# as /lanternfall-hook, its entrypoint. Written with plain tools, no daemon and no network: each
# layer and the archive are tar files in name order, owned by root, modes normalised and time
# stamped SOURCE_DATE_EPOCH (else the last commit's), the JSON documents have a fixed member order,
# so one commit gives the same bytes, and the same digests, anywhere. Each ARCH=BINARY (ARCH as
# `uname -m` names it: x86_64, aarch64) becomes the image for linux/amd64 or linux/arm64, in that
# order. The index is named lanternfall-hook:VERSION (its ref-name annotation, which `podman load`
# takes for the image's name); the images carry the org.opencontainers.image labels for version,
# revision, source and creation time.
#   tools/pack-image.sh OUT.tar ARCH=BINARY...
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# < 2)); then
  echo "usage: tools/pack-image.sh OUT.tar ARCH=BINARY..." >&2
  exit 2
fi
out=$1
shift
# The project's public repository, which the images' source label names.
source_url=https://github.com/lanternfall/lanternfall-hook
oci=application/vnd.oci.image
version=$(sed -n 's/^inline constexpr char kVersion\[\] = "\([0-9A-Za-z.+-]*\)";$/\1/p' \
  "$root/src/version.h")
[[ -n $version ]] || { echo "pack-image.sh: no version in src/version.h" >&2; exit 1; }
revision=$(git -C "$root" rev-parse HEAD 2>/dev/null) || revision=""
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$out.new"' EXIT
layout=$scratch/layout
blobs=$layout/blobs/sha256
mkdir -p "$blobs"

tar_stable() {
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" "$@"
}
sha256() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }
# Stores the file $1 as a blob; prints its descriptor's "digest" and "size" members.
store() {
  local digest
  digest=$(sha256 "$1")
  mv -f "$1" "$blobs/$digest"
  printf '"digest":"sha256:%s","size":%s' "$digest" "$(size "$blobs/$digest")"
}

labels="\"org.opencontainers.image.created\":\"$created\""
[[ -n $revision ]] && labels+=",\"org.opencontainers.image.revision\":\"$revision\""
labels+=",\"org.opencontainers.image.source\":\"$source_url\""
labels+=",\"org.opencontainers.image.version\":\"$version\""

manifests=()
for goarch in amd64 arm64; do
  # The machine by both of its names; arm64 images name their variant, as registries' do.
  case $goarch in
    amd64) arch=x86_64 platform='"architecture":"amd64","os":"linux"' ;;
    arm64) arch=aarch64 platform='"architecture":"arm64","os":"linux","variant":"v8"' ;;
  esac
  binary=""
  for pair in "$@"; do
    case ${pair%%=*} in
      "$arch") binary=${pair#*=} ;;
      x86_64 | aarch64) ;;
      *) echo "pack-image.sh: ${pair%%=*}: the architectures are x86_64 and aarch64" >&2; exit 2 ;;
    esac
  done
  [[ -n $binary ]] || continue
  dir=$scratch/$arch
  mkdir -p "$dir/root"
  cp "$binary" "$dir/root/lanternfall-hook"
  chmod 0755 "$dir/root/lanternfall-hook"
  tar_stable -cf "$dir/layer.tar" -C "$dir/root" lanternfall-hook
  diff_id=$(sha256 "$dir/layer.tar")
  gzip -9n <"$dir/layer.tar" >"$dir/layer.tar.gz"
  layer=$(store "$dir/layer.tar.gz")
  # The platform's members are the config's own too (architecture, os, variant).
  printf '{%s,"config":{"Entrypoint":["/lanternfall-hook"],"Labels":{%s}},"created":"%s",' \
    "$platform" "$labels" "$created" >"$dir/config.json"
  printf '"history":[{"created":"%s","created_by":"tools/pack-image.sh"}],' \
    "$created" >>"$dir/config.json"
  printf '"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' "$diff_id" >>"$dir/config.json"
  config=$(store "$dir/config.json")
  printf '{"schemaVersion":2,"mediaType":"%s.manifest.v1+json",' "$oci" >"$dir/manifest.json"
  printf '"config":{"mediaType":"%s.config.v1+json",%s},' "$oci" "$config" >>"$dir/manifest.json"
  printf '"layers":[{"mediaType":"%s.layer.v1.tar+gzip",%s}]}' "$oci" "$layer" \
    >>"$dir/manifest.json"
  manifest=$(store "$dir/manifest.json")
  manifests+=("{\"mediaType\":\"$oci.manifest.v1+json\",$manifest,\"platform\":{$platform}}")
done
if ((${#manifests[@]} == 0)); then
  echo "pack-image.sh: no binary given" >&2
  exit 2
fi

list=$(IFS=,; echo "${manifests[*]}")
printf '{"schemaVersion":2,"mediaType":"%s.index.v1+json","manifests":[%s]}' "$oci" "$list" \
  >"$scratch/index.json"
index=$(store "$scratch/index.json")
top=$layout/index.json
printf '{"schemaVersion":2,"mediaType":"%s.index.v1+json","manifests":[' "$oci" >"$top"
printf '{"mediaType":"%s.index.v1+json",%s,' "$oci" "$index" >>"$top"
printf '"annotations":{"org.opencontainers.image.ref.name":"lanternfall-hook:%s"}}]}' \
  "$version" >>"$top"
printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
chmod -R u+rw,go-w,go+rX "$layout"
tar_stable -cf "$out.new" -C "$layout" oci-layout index.json blobs
mv -f "$out.new" "$out"
