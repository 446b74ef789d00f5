#!/usr/bin/env bash
# device-test.sh [BUILD_DIR [HOST_BUILD_DIR]]: the packaged daemon of
# BUILD_DIR (default build-armhf) on an emulated e-reader, against the
# stand-in service and sample library of HOST_BUILD_DIR (default build).
# tests/device/device_test.py says what it checks; this runs it as root
# inside scripts/sandbox.sh (private mount and network namespaces), which
# exits 77 when that cannot be had.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$repo/build-armhf}" && pwd -P)
host=$(cd "${2:-$repo/build}" && pwd -P)
PYTHONPATH=$repo/tests PYTHONDONTWRITEBYTECODE=1 \
  exec "$repo/scripts/sandbox.sh" /usr/bin/python3 "$repo/tests/device/device_test.py" "$build" "$host"
