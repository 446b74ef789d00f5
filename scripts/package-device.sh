#!/usr/bin/env bash
# package-device.sh BUILD_DIR: makes BUILD_DIR/KoboRoot.tgz and
# BUILD_DIR/update.tar from the armhf build in BUILD_DIR.
#
# Firmware 4 extracts KoboRoot.tgz over its root file system at the next
# reboot; it holds
#   usr/local/bin/bindle-daemon/bindle             the daemon (stripped)
#   usr/local/bin/bindle-daemon/lib/               its loader and every library it needs
#   usr/local/bin/bindle-daemon/ca-certificates.crt  trusted roots for a reader without a store
#   usr/local/bin/bindle-daemon/launch.sh          start once, restart when it ends
#   usr/local/bin/bindle-daemon/bindle.init        the init script firmware 5 starts it by
#   etc/udev/rules.d/98-bindle.rules               runs launch.sh at boot
# The daemon keeps its state in /usr/local/bin/bindle, beside this folder.
#
# Firmware 5 reads only update.tar, a plain tar whose driver.sh the update
# service runs (device/driver.sh says how). It holds driver.sh, the same
# archive as KoboRoot.tgz under the name bindle.tgz, and that archive's
# SHA-256 and MD5 sums, with which driver.sh checks the package before it
# installs anything.
set -euo pipefail

build=$(cd "${1:?usage: package-device.sh BUILD_DIR}" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
triple=arm-linux-gnueabihf
strip=$triple-strip
readelf=$triple-readelf
install_dir=usr/local/bin/bindle-daemon
libdirs=(/lib/$triple /usr/lib/$triple)

stage=$build/package
rm -rf "$stage"
mkdir -p "$stage/$install_dir/lib" "$stage/etc/udev/rules.d"
dest=$stage/$install_dir

needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

find_lib() {
  for d in "${libdirs[@]}"; do
    [ -e "$d/$1" ] && { echo "$d/$1"; return 0; }
  done
  echo "package: $1 not found in ${libdirs[*]}" >&2
  return 1
}

# The binary must use the loader it is shipped with, not the reader's.
interp=$("$readelf" -l "$build/bindle" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
if [ "$interp" != "/$install_dir/lib/ld-linux-armhf.so.3" ]; then
  echo "package: $build/bindle asks for the loader '$interp'; configure with BINDLE_DEVICE_LIBDIR" >&2
  exit 1
fi

install -m 0755 "$build/bindle" "$dest/bindle"
"$strip" --strip-all "$dest/bindle"

# Every library the daemon needs, followed through its libraries' own needs.
queue=($(needed "$build/bindle"))
declare -A seen=()
while [ ${#queue[@]} -gt 0 ]; do
  name=${queue[0]}
  queue=("${queue[@]:1}")
  [ -n "${seen[$name]:-}" ] && continue
  seen[$name]=1
  src=$(find_lib "$name")
  install -m 0644 "$(readlink -f "$src")" "$dest/lib/$name"
  "$strip" --strip-unneeded "$dest/lib/$name"
  for n in $(needed "$src"); do queue+=("$n"); done
done
install -m 0755 "$(readlink -f "$(find_lib ld-linux-armhf.so.3)")" "$dest/lib/ld-linux-armhf.so.3"
"$strip" --strip-unneeded "$dest/lib/ld-linux-armhf.so.3"

# The roots Debian's ca-certificates trusts by default, in one PEM file.
cat /usr/share/ca-certificates/mozilla/*.crt >"$dest/ca-certificates.crt"
chmod 0644 "$dest/ca-certificates.crt"

install -m 0755 "$repo/device/launch.sh" "$dest/launch.sh"
install -m 0755 "$repo/device/bindle.init" "$dest/bindle.init"
install -m 0644 "$repo/device/98-bindle.rules" "$stage/etc/udev/rules.d/98-bindle.rules"

# Only our own folder and the rule, so that extracting the archive changes
# no owner, mode or time of the reader's existing folders.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)}
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name --mtime="@$epoch" \
  -cf "$build/KoboRoot.tar" "$install_dir" etc/udev/rules.d/98-bindle.rules
# zopfli writes plain gzip that any inflater reads, about 2.5% smaller than
# gzip -9; five iterations get nearly all of that in a fraction of the time.
zopfli --i5 -c "$build/KoboRoot.tar" >"$build/KoboRoot.tgz"
rm -f "$build/KoboRoot.tar"

# driver.sh first: the update service extracts it alone, and a truncated
# download still holds it, so that it can say what went wrong.
version=$(git -C "$repo" rev-parse --short=7 HEAD 2>/dev/null || echo unknown)
update=$build/update
rm -rf "$update"
mkdir -p "$update"
sed "s/@VERSION@/$version/" "$repo/device/driver.sh" >"$update/driver.sh"
chmod 0755 "$update/driver.sh"
cp "$build/KoboRoot.tgz" "$update/bindle.tgz"
(cd "$update" && sha256sum bindle.tgz >SHA256SUMS && md5sum bindle.tgz >MD5SUMS)
tar -C "$update" --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -cf "$build/update.tar" driver.sh SHA256SUMS MD5SUMS bindle.tgz
rm -rf "$update"

echo "package: $build/KoboRoot.tgz ($(stat -c %s "$build/KoboRoot.tgz") bytes)"
echo "package: $build/update.tar ($(stat -c %s "$build/update.tar") bytes)"
