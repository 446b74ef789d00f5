#!/usr/bin/env bash
# sandbox.sh CMD [ARGS...]
#
# Runs CMD as root in private mount and network namespaces, so that the
# daemon's fixed paths and port never touch this machine: empty tmpfs folders
# over /usr/local/bin, /mnt and /tmp, a network with only loopback (up), and
# a sysfs of its own. /tmp is 16 MiB, as on the e-reader (SANDBOX_TMP_SIZE
# changes it); bulky test files belong in /mnt, outside the daemon's own paths.
# /run, /var/tmp and /dev/shm are emptied too, so that sandboxes running side
# by side share no file outside the repository (named network namespaces of
# `ip netns` live in /run).
# The repository, the working folder and every folder named in SANDBOX_KEEP
# (colon-separated) stay reachable at their own paths, even when they live
# under one of the hidden folders. Everything vanishes when CMD ends.
#
# Exit status: CMD's, or 77 (the "skipped" code of the test runner) when the
# sandbox cannot be made here (not root, no namespaces).
set -euo pipefail

if [ -z "${BINDLE_SANDBOXED:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "sandbox: needs root for private namespaces; skipping" >&2
    exit 77
  fi
  if ! unshare --mount --net true 2>/dev/null; then
    echo "sandbox: cannot create mount and network namespaces here; skipping" >&2
    exit 77
  fi
  export BINDLE_SANDBOXED=1
  exec unshare --mount --net --propagation private --fork --kill-child -- "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd -P)
keep=("$repo" "$(pwd -P)")
IFS=: read -r -a extra <<<"${SANDBOX_KEEP:-}"
for p in "${extra[@]}"; do [ -n "$p" ] && keep+=("$(cd "$p" && pwd -P)"); done

ip link set lo up
# A sysfs of this network namespace: /sys/class/net shows the machine's
# interfaces until one is mounted from inside, and the daemon reads there
# which of its interfaces are wireless.
mount -t sysfs sysfs /sys

for hidden in /usr/local/bin /mnt /tmp /run /var/tmp /dev/shm; do
  # Hold each kept folder under this root open before the tmpfs hides it,
  # then bind it back at the same path.
  fds=()
  paths=()
  for p in "${keep[@]}"; do
    case "$p/" in
      "$hidden"/*)
        exec {fd}<"$p"
        fds+=("$fd")
        paths+=("$p")
        ;;
    esac
  done
  mkdir -p "$hidden"
  options=mode=0755
  [ "$hidden" = /tmp ] && options+=,size=${SANDBOX_TMP_SIZE:-16m}
  mount -t tmpfs -o "$options" sandbox "$hidden"
  for i in "${!paths[@]}"; do
    mkdir -p "${paths[$i]}"
    mount -c --bind "/proc/self/fd/${fds[$i]}" "${paths[$i]}"
    eval "exec ${fds[$i]}<&-"
  done
done
chmod 1777 /tmp /var/tmp /dev/shm

exec "$@"
