#!/usr/bin/env bash
# build-device-httplib.sh BUILD_DIR: builds a static cpp-httplib for the
# e-reader into BUILD_DIR/httplib/prefix, once (cached by version and flags).
#
# The e-reader build compiles with a 64-bit time_t. Debian 12's armhf
# libcpp-httplib is compiled with a 32-bit one, and its Server and Client
# classes hold time_t members and take time_t arguments, so our code and that
# library would disagree on their layout. This builds the same library from
# the source package of the installed libcpp-httplib-dev:armhf (Debian's
# patches applied), split into header and implementation as Debian's build
# does, with Debian's defines and our time and file offset sizes.
set -euo pipefail

build=$(cd "${1:?usage: build-device-httplib.sh BUILD_DIR}" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
. "$repo/scripts/debian-source.sh"
work=$build/httplib
prefix=$work/prefix

# The three support defines are also what our code compiles with (pkg-config's
# Cflags of cpp-httplib); USE_POLL is Debian's build setting.
flags=(
  -std=c++14 -Os -ffunction-sections -fdata-sections
  -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64
  -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT -DCPPHTTPLIB_USE_POLL
)
version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev:armhf)
key="$version $(printf '%s\n' "${flags[@]}" | sha256sum | cut -d' ' -f1)"
if build_is_current "$prefix" "$key" lib/libcpp-httplib.a; then
  exit 0
fi
echo "device httplib: building cpp-httplib $version for armhf (static, 64-bit time)" >&2

rm -rf "$work"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
debian_source "$work" cpp-httplib "$version" "$work/src"
python3 "$work/src/split.py" --out "$work/split" >&2
arm-linux-gnueabihf-g++ "${flags[@]}" -I "$work/split" -c "$work/split/httplib.cc" -o "$work/httplib.o"
arm-linux-gnueabihf-ar rcs "$prefix/lib/libcpp-httplib.a" "$work/httplib.o"
install -m 0644 "$work/split/httplib.h" "$prefix/include/httplib.h"
echo "$key" >"$prefix/.key"
rm -rf "$work/src" "$work/split" "$work/httplib.o"
