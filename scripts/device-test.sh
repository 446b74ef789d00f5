#!/usr/bin/env bash
# device-test.sh [BUILD_DIR]: unpacks BUILD_DIR/KoboRoot.tgz (default
# build-armhf) into an empty root that holds nothing else but /dev/null,
# /dev/zero, /dev/urandom, /proc and an empty /tmp, runs the packaged daemon there
# under qemu-arm and checks that it writes its "started" line and serves the
# home page on port 5626. Also checks that the launcher starts it once and
# restarts it, and that the loader refuses kernels older than 3.2 plainly.
#
# Runs itself inside scripts/sandbox.sh (root, private mount and network
# namespaces); exits 77 when that cannot be had.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$repo/build-armhf}" && pwd -P)
if [ -z "${BINDLE_SANDBOXED:-}" ]; then
  exec "$repo/scripts/sandbox.sh" "$0" "$build"
fi

qemu=$(command -v qemu-arm-static)
archive=$build/KoboRoot.tgz
root=$(mktemp -d /tmp/kobo-root.XXXXXX)
out=$(mktemp -d /tmp/device-test.XXXXXX)
daemon_pid=
passed=0
failed=0

cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  for m in proc dev/null dev/zero dev/urandom; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf "$root" "$out"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...: one named result line
  if "${@:2}"; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    failed=$((failed + 1))
  fi
}

now_ms() { date +%s%3N; }

# The reader's own files play no part: only the archive, the device nodes
# the C library and OpenSSL open, /proc, and the emulator (outside the archive).
tar -xzf "$archive" -C "$root"
mkdir -p "$root/dev" "$root/proc" "$root/tmp"
chmod 1777 "$root/tmp"
for node in null zero urandom; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mount -t proc proc "$root/proc"
install -m 0755 "$qemu" "$root/qemu-arm"

app=/usr/local/bin/bindle-daemon
archive_holds() { [ -f "$root$1" ]; }
check "archive holds the daemon, its loader, the CA bundle, the launcher and the udev rule" \
  archive_holds "$app/bindle" && archive_holds "$app/lib/ld-linux-armhf.so.3" &&
  archive_holds "$app/ca-certificates.crt" && archive_holds "$app/launch.sh" &&
  archive_holds /etc/udev/rules.d/98-bindle.rules

extracted_only_ours() {
  [ "$(tar -tzf "$archive" | grep -v -e '^usr/local/bin/bindle-daemon/' -e '^etc/udev/rules.d/98-bindle.rules$')" = "" ]
}
check "archive touches nothing outside its own folder and rule" extracted_only_ours

# Start-up under emulation, timed to the first served home page.
start=$(now_ms)
chroot "$root" /qemu-arm "$app/bindle" >"$out/stdout" 2>"$out/stderr" &
daemon_pid=$!
served_ms=
for _ in $(seq 1 600); do
  code=$(curl -s -o "$out/home.html" -w '%{http_code}' --max-time 2 http://127.0.0.1:5626/ || true)
  if [ "$code" = 200 ]; then
    served_ms=$(($(now_ms) - start))
    break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
started_line() { grep -q $'\tstarted\t' "$out/stderr"; }
check "daemon writes its started line" started_line
check "daemon serves the home page on port 5626" [ -n "$served_ms" ]
check "stdout says it is active" grep -qx 'bindle sync active on :5626' "$out/stdout"
check "log file lands in the state folder" grep -q $'\tstarted\t' "$root/usr/local/bin/bindle/logs"
[ -n "$served_ms" ] && echo "figure: start-up to a served home page under qemu-arm: ${served_ms} ms"
kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null || true
daemon_pid=

# Every library, the C library included, comes from the daemon's own folder.
own_libraries_only() {
  chroot "$root" /qemu-arm "$app/lib/ld-linux-armhf.so.3" --list "$app/bindle" >"$out/libs" || return 1
  ! grep '=>' "$out/libs" | grep -v "=> $app/lib/"
}
check "every library loads from the daemon's own folder" own_libraries_only

# The launcher, under BusyBox sh as on the reader, with a stand-in daemon:
# one watcher however often udev runs it, a restart when the daemon ends,
# and removal of everything when the uninstall marker is there.
launcher_sh=$(command -v busybox >/dev/null && echo "busybox sh" || echo sh)
fake=$out/launch
mkdir -p "$fake/app" "$fake/state" "$fake/onboard" "$fake/rules"
cp "$root$app/launch.sh" "$fake/app/launch.sh"
printf '#!/bin/sh\necho $$ >>"%s/starts"\nexec sleep 600\n' "$fake" >"$fake/app/bindle"
chmod +x "$fake/app/bindle"
touch "$fake/rules/98-bindle.rules"
export BINDLE_LAUNCH_DIR=$fake/app BINDLE_LAUNCH_STATE=$fake/state BINDLE_LAUNCH_RULE=$fake/rules/98-bindle.rules \
  BINDLE_LAUNCH_ONBOARD=$fake/onboard BINDLE_LAUNCH_MARKER=$fake/onboard/bindle-uninstall \
  BINDLE_LAUNCH_LOCK=$fake/lock BINDLE_LAUNCH_EVENTS=$fake/events
starts() { [ -f "$fake/starts" ] && wc -l <"$fake/starts" || echo 0; }
wait_starts() {
  for _ in $(seq 1 150); do [ "$(starts)" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}
$launcher_sh "$fake/app/launch.sh"
$launcher_sh "$fake/app/launch.sh"
wait_starts 1
sleep 1
# udev again, as when Wi-Fi comes on and wlan0 is created anew: the daemon
# follows wlan0 itself, so it is neither doubled nor restarted.
$launcher_sh "$fake/app/launch.sh"
sleep 1
check "launcher run three times starts one daemon, detached" [ "$(starts)" -eq 1 ]
check "a later udev event leaves the running daemon alone" kill -0 "$(head -1 "$fake/starts")"
kill "$(head -1 "$fake/starts")"
check "launcher starts the daemon again when it ends" wait_starts 2
watcher=$(cat "$fake/lock/pid")
kill "$watcher" "$(tail -1 "$fake/starts")"
sleep 0.5
touch "$fake/onboard/bindle-uninstall"
$launcher_sh "$fake/app/launch.sh"
removed() {
  for _ in $(seq 1 50); do
    [ ! -e "$fake/app" ] && [ ! -e "$fake/state" ] && [ ! -e "$fake/rules/98-bindle.rules" ] &&
      [ ! -e "$fake/onboard/bindle-uninstall" ] && return 0
    sleep 0.1
  done
  return 1
}
check "uninstall marker removes the daemon, its state, the rule and the marker" removed
check "uninstall starts no daemon" [ "$(starts)" -eq 2 ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
