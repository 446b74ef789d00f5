#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. As root it
# runs apt-get; otherwise it prints the exact command and fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-14 git python3
  libsqlite3-dev sqlite3 libprotobuf-dev protobuf-compiler libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev nlohmann-json3-dev libctemplate-dev libfmt-dev libldns-dev
  libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux openssl ca-certificates python3-zeroconf dnsutils
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
