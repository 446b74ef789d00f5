#!/usr/bin/env bash
# build-device-curl.sh BUILD_DIR [armhf|native]: builds a static libcurl into
# BUILD_DIR/curl/prefix for the e-reader build, once (cached by version and
# options). "native" builds the very same library for this machine, so that
# the bench can measure a native daemon with the e-reader's library set.
#
# Debian's libcurl4 links GnuTLS (through librtmp), Kerberos, LDAP/SASL,
# libssh2, libidn2, libpsl, nghttp2, brotli and zstd; shipped with the daemon
# they would make up over a third of the install archive. The daemon speaks
# HTTPS to one service, so this libcurl is built from Debian's curl source
# package at the version pinned in third_party/debian-sources.txt (Debian's
# patches applied) with HTTP(S) only, on Debian's mbedTLS (libmbedtls-dev,
# whose static archives the daemon links): a fraction of OpenSSL's size and resident memory, for the
# TLS 1.2 the service speaks. Certificate and host name checks are libcurl's
# and mbedTLS's own, unchanged. No zlib: the daemon asks for no compressed
# answers.
#
# The source comes through apt as scripts/debian-source.sh describes.
set -euo pipefail

usage="usage: build-device-curl.sh BUILD_DIR [armhf|native]"
build=$(cd "${1:?$usage}" && pwd -P)
target=${2:-armhf}
repo=$(cd "$(dirname "$0")/.." && pwd -P)
. "$repo/scripts/debian-source.sh"
jobs=${JOBS:-2}
work=$build/curl
prefix=$work/prefix

case $target in
  armhf) arch=armhf toolchain=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf.cmake") ;;
  native) arch=$(dpkg --print-architecture) toolchain=() ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Dropped besides other protocols: what the daemon never asks for (cookies,
# netrc, HTTP authentication schemes, DNS over HTTPS, MIME, alt-svc, Unix
# sockets). Debian's CA bundle as the default file, as in Debian's libcurl,
# but no CA folder: mbedTLS, unlike OpenSSL, fails every connection when that
# folder is missing, as on the reader. The daemon names its bundle itself. Sections per function let the daemon's link drop the rest.
options=(
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=ON -DCURL_ZLIB=OFF -DENABLE_THREADED_RESOLVER=ON
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=none
  -DCURL_CA_FALLBACK=OFF
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_CRYPTO_AUTH=ON
  -DCURL_DISABLE_HTTP_AUTH=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
  "-DCMAKE_C_FLAGS=-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -ffunction-sections -fdata-sections"
)

version=$(debian_pinned_version curl)
mbedtls=$(dpkg-query -W -f='${Version}' "libmbedtls-dev:$arch")
# Rebuilt when the pinned curl version, mbedTLS's version, the target or the
# options change.
key="$version mbedtls $mbedtls $target $(printf '%s\n' "${options[@]}" | sha256sum | cut -d' ' -f1)"
if build_is_current "$prefix" "$key" lib/libcurl.a; then
  exit 0
fi
echo "device curl: building libcurl $version for $target (static, HTTP(S) only)" >&2

rm -rf "$work"
mkdir -p "$work"
debian_source "$work" curl "$work/src"

cmake -S "$work/src" -B "$work/build" -G Ninja "${toolchain[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" >&2
cmake --build "$work/build" -j "$jobs" >&2
cmake --install "$work/build" >&2
echo "$key" >"$prefix/.key"
# The build tree is not needed again.
rm -rf "$work/build" "$work/src"
