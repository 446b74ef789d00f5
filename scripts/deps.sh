#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. As root it
# runs apt-get; otherwise it prints the exact command and fails.
#
# deps.sh --device [PACKAGE...] adds what the ARMv7 build for the e-reader
# needs: the armhf cross toolchain, the armhf libraries, qemu to run them
# (and strace, which refuses system calls as an older kernel would), lld
# (which links it), Tcl (which SQLite's build runs), and the armhf
# development files that cannot sit beside their amd64 twins (see
# unpack_overlay below).
set -euo pipefail
source "$(dirname "$0")/dpkg-installed.sh"

device=0
if [ "${1:-}" = "--device" ]; then
  device=1
  shift
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-14 git python3
  libsqlite3-dev sqlite3 libprotobuf-dev protobuf-compiler libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libctemplate-dev libfmt-dev libldns-dev
  libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux openssl ca-certificates python3-zeroconf dnsutils
  chromium curl
  "$@"
)

# The e-reader build. protoc stays the host's (protobuf-compiler above); the
# libraries are armhf's, linked from their static archives (libcurl and
# libldns are built from Debian's sources by scripts/build-device-*.sh).
# libctemplate-dev is not co-installable across architectures, so it is
# unpacked below instead.
device_packages=(
  crossbuild-essential-armhf qemu-user-static strace busybox curl zopfli tcl lld
  libsqlite3-dev:armhf libprotobuf-dev:armhf libcurl4-openssl-dev:armhf libssl-dev:armhf
  libmbedtls-dev:armhf zlib1g-dev:armhf libfmt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
)
# Unpacked (never installed) into this folder; cmake/armhf.cmake looks there.
overlay=/opt/bindle-armhf
overlay_debs=(libctemplate-dev:armhf)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    [ "$device" -eq 1 ] && echo "  sudo dpkg --add-architecture armhf" >&2
    echo "  sudo apt-get update && sudo apt-get install -y $*" >&2
    [ "$device" -eq 1 ] && echo "  and run 'sudo $0 --device' for the armhf files in $overlay" >&2
    exit 1
  fi
}

updated=0
apt_update() {
  [ "$updated" -eq 1 ] && return
  apt-get update -q
  updated=1
}

# Unpacks the armhf development packages into $overlay/usr and points their
# pkg-config files at it.
unpack_overlay() {
  [ -f "$overlay/.complete" ] && return
  need_root "${overlay_debs[@]}"
  apt_update
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  id _apt >/dev/null 2>&1 && chown _apt "$tmp"
  (cd "$tmp" && apt-get download -q "${overlay_debs[@]}")
  rm -rf "$overlay"
  mkdir -p "$overlay"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$overlay"; done
  rm -rf "$tmp" "$overlay/usr/share" "$overlay/usr/bin"
  local libdir=$overlay/usr/lib/arm-linux-gnueabihf link
  sed -i "s|^prefix=.*|prefix=$overlay/usr|" "$libdir"/pkgconfig/*.pc
  # The development links name the shared libraries of the installed runtime packages.
  for link in "$libdir"/*.so; do
    [ -L "$link" ] && ln -sfn "/usr/lib/arm-linux-gnueabihf/$(readlink "$link")" "$link"
  done
  touch "$overlay/.complete"
}

if [ "$device" -eq 1 ]; then
  packages+=("${device_packages[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_root "${device_packages[@]}"
    dpkg --add-architecture armhf
    updated=0
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg_installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  need_root "${missing[@]}"
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$device" -eq 1 ] && unpack_overlay
exit 0
