#!/usr/bin/env bash
# demo.sh [BUILD]
#
# Runs the real daemon on this machine as if it were the e-reader: a sample
# library, the stand-in service on loopback, and developer settings that
# point the daemon at it. The daemon's fixed paths (/usr/local/bin/bindle,
# /mnt/onboard, /tmp) are folders under BUILD/demo, bound in a private mount
# namespace; the network is this machine's, so a browser here opens
# http://localhost:5626. Everything runs in a private PID namespace as well:
# Ctrl-C (or the end of this script for any reason) ends every process it
# started, and nothing is left outside BUILD/demo.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$repo/build}" && pwd -P)
demo="$build/demo"
web_port=5626

if [ -z "${BINDLE_DEMO_INSIDE:-}" ]; then
  for tool in bindle bindle-standin tests/kobo/fixture/kobo-fixture; do
    if [ ! -x "$build/$tool" ]; then
      echo "demo: $build/$tool is missing; build it first (make demo does)" >&2
      exit 1
    fi
  done
  command -v protoc >/dev/null || { echo "demo: protoc is missing (scripts/deps.sh installs it)" >&2; exit 1; }
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount --propagation private --pid --mount-proc --fork --kill-child)
  else
    # Without root: a user namespace in which this user is root.
    ns=(unshare --user --map-root-user --mount --propagation private --pid --mount-proc --fork --kill-child)
  fi
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "demo: cannot create private namespaces here; run it as root, or allow" >&2
    echo "      unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)" >&2
    exit 1
  fi
  export BINDLE_DEMO_INSIDE=1
  "${ns[@]}" -- "$0" "$build" &
  ns_pid=$!
  # The namespaces' first process takes no signals from out here, so Ctrl-C
  # ends the demo from this side: unshare's end kills that process, and the
  # kernel then ends every other process in the PID namespace.
  stopped=""
  trap 'stopped=1; kill -KILL "$ns_pid" 2>/dev/null' INT TERM HUP
  status=0
  wait "$ns_pid" || status=$?
  wait "$ns_pid" 2>/dev/null || true
  if [ -n "$stopped" ]; then
    echo
    echo "demo stopped; its files stay in $demo"
    exit 0
  fi
  exit "$status"
fi

# From here on: PID 1 of the demo's own namespaces. Its children run in
# sessions of their own, so that Ctrl-C reaches only the script outside.
rm -rf "$demo"
device="$demo/device"
mkdir -p "$device/usr-local-bin/bindle" "$device/mnt/onboard/.kobo" "$device/tmp"
chmod 1777 "$device/tmp"

standin_pid=""
daemon_pid=""
stop() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null
  [ -n "$standin_pid" ] && kill -TERM "$standin_pid" 2>/dev/null
  wait
  exit "$1"
}

"$build/tests/kobo/fixture/kobo-fixture" sample "$device/mnt/onboard/.kobo/KoboReader.sqlite"

# The connect page hands out an access token shaped like the service's, good
# for 30 days, so the passes need no refresh; it sends the browser back to
# "localhost", which a browser here can reach, instead of the device's name.
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
access_token="$(printf '{"alg":"none"}' | b64url).$(printf '{"exp":%d}' $(($(date +%s) + 30 * 86400)) | b64url).demo"
setsid "$build/bindle-standin" --port 0 --record "$demo/standin-requests.jsonl" --callback-host localhost \
  --access-token "$access_token" \
  >"$demo/standin.out" 2>&1 </dev/null &
standin_pid=$!
standin_url=""
for _ in $(seq 100); do
  standin_url=$(sed -n 's/^listening on //p' "$demo/standin.out")
  [ -n "$standin_url" ] && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$standin_url" ]; then
  echo "demo: the stand-in service did not start:" >&2
  cat "$demo/standin.out" >&2
  stop 1
fi

# The developer settings, as the hidden page /devmodeon would save them.
printf 'dev_mode: true connect_url: "%s" api_url: "%s/graphql"\n' "$standin_url" "$standin_url" |
  protoc --proto_path="$repo/src/state" --encode=bindle.DevConfig state.proto \
    >"$device/usr-local-bin/bindle/config"

# Bind the device folders over the daemon's fixed paths. A build folder that
# lives under one of them is held open first and bound back at its own path.
for pair in usr-local-bin:/usr/local/bin mnt:/mnt tmp:/tmp; do
  from="$device/${pair%%:*}" to="${pair#*:}"
  exec {keep}<"$build"
  mount --bind "$from" "$to"
  case "$build/" in
    "$to"/*) mkdir -p "$build" && mount -c --bind "/proc/self/fd/$keep" "$build" ;;
  esac
  exec {keep}<&-
done

(cd / && exec setsid "$build/bindle") >"$demo/daemon.out" 2>"$demo/daemon.err" </dev/null &
daemon_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$daemon_pid" 2>/dev/null; then
  echo "demo: the daemon ended at start:" >&2
  tail -n 3 "$demo/daemon.err" >&2
  stop 1
fi

cat <<MSG

  bindle is running with a sample library and a stand-in service.

    Open   http://localhost:$web_port  and press Connect
    Logs   http://localhost:$web_port/logs  (and $demo/daemon.err)
    Stop   Ctrl-C

MSG

wait -n "$daemon_pid" "$standin_pid" || true
echo "demo: a process ended on its own; stopping" >&2
stop 1
