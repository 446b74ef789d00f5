#!/usr/bin/env bash
# dpkg_installed against a made-up dpkg database (DPKG_ADMINDIR) that holds
# what a machine has after the device build: the armhf libmbedtls-dev only,
# and an "all" package.
set -euo pipefail
source "$(dirname "$0")/../../scripts/dpkg-installed.sh"

admin=$(mktemp -d)
trap 'rm -rf "$admin"' EXIT
native=$(dpkg --print-architecture)
entry() {  # name arch multi-arch
  printf 'Package: %s\nStatus: install ok installed\nMaintainer: t <t@example.org>\nArchitecture: %s\nMulti-Arch: %s\nVersion: 1.0-1\nDescription: t\n t\n\n' "$@"
}
{
  entry libmbedtls-dev armhf same
  entry libsqlite3-dev armhf same
  entry libsqlite3-dev "$native" same
  entry ca-certificates all foreign
} >"$admin/status"
touch "$admin/available" "$admin/diversions" "$admin/statoverride"
mkdir "$admin/info" "$admin/updates"
echo armhf >"$admin/arch"
export DPKG_ADMINDIR=$admin

failed=0
expect() {  # yes|no package
  local got=no
  dpkg_installed "$2" && got=yes
  if [ "$got" != "$1" ]; then
    echo "FAIL: dpkg_installed $2: want $1, got $got" >&2
    failed=1
  fi
}
expect no libmbedtls-dev
expect yes libmbedtls-dev:armhf
expect no "libmbedtls-dev:$native"
expect yes libsqlite3-dev
expect yes libsqlite3-dev:armhf
expect yes ca-certificates
expect no zlib1g-dev
expect no zlib1g-dev:armhf
exit $failed
