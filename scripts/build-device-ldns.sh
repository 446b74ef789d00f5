#!/usr/bin/env bash
# build-device-ldns.sh BUILD_DIR [armhf|native]: builds a static libldns into
# BUILD_DIR/ldns/prefix for the e-reader build, once (cached by version and
# options). "native" builds the very same library for this machine, for the
# bench's native twin of the e-reader build.
#
# The daemon only builds and parses mDNS packets with ldns; Debian's libldns3
# links OpenSSL for DNSSEC signatures, DANE and TSIG, which it never checks.
# This libldns is built from Debian's ldns source package at the version
# pinned in third_party/debian-sources.txt (Debian's patches applied) without OpenSSL and without those features.
#
# The source comes through apt as scripts/debian-source.sh describes.
set -euo pipefail

usage="usage: build-device-ldns.sh BUILD_DIR [armhf|native]"
build=$(cd "${1:?$usage}" && pwd -P)
target=${2:-armhf}
repo=$(cd "$(dirname "$0")/.." && pwd -P)
. "$repo/scripts/debian-source.sh"
jobs=${JOBS:-2}
work=$build/ldns
prefix=$work/prefix

case $target in
  armhf) host=(--host=arm-linux-gnueabihf) ;;
  native) host=() ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Sections per function let the daemon's link drop what it never calls.
options=(
  --disable-shared --enable-static --with-pic --without-ssl --disable-sha2 --disable-dane
  --disable-gost --disable-ecdsa --disable-ed25519 --disable-ed448 --disable-dsa
  --without-drill --without-examples --without-pyldns --without-pyldnsx --without-p5-dns-ldns
  "CFLAGS=-Os -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -ffunction-sections -fdata-sections"
)

version=$(debian_pinned_version ldns)
# Rebuilt when the pinned version, the target or the options change.
key="$version $target $(printf '%s\n' "${options[@]}" | sha256sum | cut -d' ' -f1)"
if build_is_current "$prefix" "$key" lib/libldns.a; then
  exit 0
fi
echo "device ldns: building libldns $version for $target (static, without OpenSSL)" >&2

rm -rf "$work"
mkdir -p "$work"
debian_source "$work" ldns "$work/src"

(
  cd "$work/src"
  ./configure --prefix="$prefix" "${host[@]}" "${options[@]}" >&2
  # The library and its headers only: no tools, manuals or examples.
  make -j "$jobs" lib >&2
  make install-h install-lib >&2
)
echo "$key" >"$prefix/.key"
# The build tree is not needed again.
rm -rf "$work/src"
