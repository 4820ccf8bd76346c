#!/bin/sh
# The Feature's install script: run as root while the image is built, with the Feature's options
# in the environment (SETUP). It installs the relay from the binaries packed into the Feature (no
# download: many builds reach nothing but a package mirror) and the start-up command that
# devcontainer-feature.json names. POSIX sh only, since the base image may be busybox.
set -eu

here=$(dirname "$0")
bin=/usr/local/bin/lanternfall-hook
share=/usr/local/share/lanternfall-hook

fail() {
  echo "lanternfall-hook Feature: $*" >&2
  exit 1
}

# The start-up command in devcontainer-feature.json is fixed text; this option decides what the
# script it runs does.
case ${SETUP:-true} in
  true) run="exec $bin --setup --exit-zero" ;;
  false) run='exit 0  # the Feature option "setup" is false' ;;
  *) fail "the option \"setup\" is true or false, not \"$SETUP\"" ;;
esac

machine=$(uname -m)
case $machine in
  x86_64 | aarch64) ;;
  *) fail "no binary for this container's machine, $machine; the binaries are for x86_64 and aarch64" ;;
esac
binary=$here/bin/lanternfall-hook-$machine
[ -f "$binary" ] || fail "this copy of the Feature holds no binary for $machine ($binary)"

mkdir -p /usr/local/bin "$share"
# A new name and a rename, so nothing ever runs half a file.
cp "$binary" "$bin.new"
chmod 0755 "$bin.new"
mv -f "$bin.new" "$bin"
printf '#!/bin/sh\n# Run at every container start (postStartCommand), as the remote user.\n%s\n' \
  "$run" >"$share/post-start.new"
chmod 0755 "$share/post-start.new"
mv -f "$share/post-start.new" "$share/post-start"
echo "lanternfall-hook Feature: installed $bin for $machine"
