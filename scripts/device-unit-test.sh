#!/usr/bin/env bash
# device-unit-test.sh BUILD_DIR TEST...: runs the named armhf unit test
# programs of BUILD_DIR under qemu-arm, one after another.
set -euo pipefail
build=${1:?usage: device-unit-test.sh BUILD_DIR TEST...}
shift
qemu=$(command -v qemu-arm-static)
passed=0
failed=0
for name in "$@"; do
  program=$(find "$build/tests" -type f -name "$name" -perm -u+x | head -1)
  if [ -z "$program" ]; then
    echo "device-unit-test: no test program $name in $build/tests" >&2
    exit 1
  fi
  if "$qemu" "$program" --gtest_brief=1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
