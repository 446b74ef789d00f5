#!/usr/bin/env bash
# device-test.sh [BUILD_DIR [HOST_BUILD_DIR]]: unpacks BUILD_DIR/KoboRoot.tgz
# (default build-armhf) into an empty root that holds nothing else but
# /dev/null, /dev/zero, /dev/urandom, /dev/random, /proc and an empty /tmp,
# and runs the packaged daemon there under qemu-arm, connected and pointed at
# the stand-in service over HTTPS (bindle-standin and kobo-fixture from
# HOST_BUILD_DIR, default build). Each run must start, serve the home page on
# port 5626 and complete one sync pass that uploads the sample library:
#   - as built, on this machine's kernel;
#   - on the readers' kernels (qemu-arm -r 3.0.35 and -r 2.6.35), with the
#     system calls those kernels lack failing with ENOSYS, so that the C
#     library, mbedTLS and the database copy take their fallbacks (getrandom
#     among them: the only entropy then comes from /dev/urandom, once the
#     daemon has seen /dev/random say the kernel's pool is ready);
#   - with /dev/random not readable at first, as just after boot on such a
#     kernel: the page is served meanwhile and the pass completes once it is.
# Also checks that the launcher starts the daemon once, restarts it, keeps its
# standard error and removes everything on request.
#
# Runs itself inside scripts/sandbox.sh (root, private mount and network
# namespaces); exits 77 when that cannot be had.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$repo/build-armhf}" && pwd -P)
host=$(cd "${2:-$repo/build}" && pwd -P)
if [ -z "${BINDLE_SANDBOXED:-}" ]; then
  exec "$repo/scripts/sandbox.sh" "$0" "$build" "$host"
fi

qemu=$(command -v qemu-arm-static)
archive=$build/KoboRoot.tgz
standin_program=$host/bindle-standin
fixture=$host/tests/kobo/fixture/kobo-fixture
root=$(mktemp -d /tmp/kobo-root.XXXXXX)
out=$(mktemp -d /tmp/device-test.XXXXXX)
app=/usr/local/bin/bindle-daemon
state=/usr/local/bin/bindle
standin_port=18443
# By name, as the service is reached: the daemon's TLS library checks the
# certificate's DNS names, not its addresses (curl answers "localhost" itself).
api_host=localhost
dns_pid=
phone_pid=
daemon_pid=
standin_pid=
passed=0
failed=0

cleanup() {
  set +e  # a killed process's status must not end the clean-up
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  [ -n "$dns_pid" ] && kill "$dns_pid" 2>/dev/null && wait "$dns_pid" 2>/dev/null
  [ -n "$phone_pid" ] && kill "$phone_pid" 2>/dev/null && wait "$phone_pid" 2>/dev/null
  for m in proc dev/null dev/zero dev/urandom dev/random; do umount "$root/$m" 2>/dev/null || true; done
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
# the C library and mbedTLS open, /proc, and the emulator (outside the archive).
tar -xzf "$archive" -C "$root"
mkdir -p "$root/dev" "$root/proc" "$root/tmp"
chmod 1777 "$root/tmp"
for node in null zero urandom random; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mount -t proc proc "$root/proc"
install -m 0755 "$qemu" "$root/qemu-arm"

archive_holds() { [ -f "$root$1" ]; }
check "archive holds the daemon, its loader, the CA bundle, the launcher and the udev rule" \
  archive_holds "$app/bindle" && archive_holds "$app/lib/ld-linux-armhf.so.3" &&
  archive_holds "$app/ca-certificates.crt" && archive_holds "$app/launch.sh" &&
  archive_holds /etc/udev/rules.d/98-bindle.rules

extracted_only_ours() {
  [ "$(tar -tzf "$archive" | grep -v -e '^usr/local/bin/bindle-daemon/' -e '^etc/udev/rules.d/98-bindle.rules$')" = "" ]
}
check "archive touches nothing outside its own folder and rule" extracted_only_ours

# Every library, the C library included, comes from the daemon's own folder.
own_libraries_only() {
  chroot "$root" /qemu-arm "$app/lib/ld-linux-armhf.so.3" --list "$app/bindle" >"$out/libs" || return 1
  ! grep '=>' "$out/libs" | grep -v "=> $app/lib/"
}
check "every library loads from the daemon's own folder" own_libraries_only

# The stand-in service over HTTPS, its throw-away certificate trusted through
# the bundle the daemon installs (the reader has no other).
"$standin_program" --https --port "$standin_port" --record "$out/requests.jsonl" >"$out/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do grep -q '^certificate ' "$out/standin.out" && break; sleep 0.1; done
cert=$(sed -n 's/^certificate //p' "$out/standin.out")
[ -f "$cert" ] || { echo "device-test: the stand-in did not start: $(cat "$out/standin.out")" >&2; exit 1; }
cat "$cert" >>"$root$app/ca-certificates.crt"

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
record() {  # record MESSAGE TEXT: the wire form of one state record
  protoc --proto_path="$repo/src/state" --encode="bindle.$1" state.proto <<<"$2"
}

# A reader that was connected before it was switched off: tokens, developer
# settings naming the stand-in, the sample library, nothing else.
connected_reader() {
  rm -rf "${root:?}$state" "$root/mnt" "$root/tmp/"*
  mkdir -p "$root$state" "$root/mnt/onboard/.kobo"
  "$fixture" sample "$root/mnt/onboard/.kobo/KoboReader.sqlite" >/dev/null
  local token
  token="$(printf '{"alg":"HS256"}' | b64url).$(printf '{"exp":%d}' $(($(date +%s) + 86400)) | b64url).c2ln"
  record UserState "access_token: \"$token\" refresh_token: \"refresh-1\"" >"$root$state/user"
  record DevConfig "dev_mode: true api_url: \"https://$api_host:$standin_port/graphql\"" >"$root$state/config"
  chmod 600 "$root$state/user"
}

# Log lines whose message is exactly $1 (followed by its fields or nothing).
log_count() {
  local n
  n=$(grep -cP "\t\Q$1\E(\t|\$)" "$root$state/logs" 2>/dev/null)
  echo "${n:-0}"
}
log_has() { [ "$(log_count "$1")" -gt 0 ]; }
home_page() { [ "$(curl -s -o "$out/home.html" -w '%{http_code}' --max-time 2 http://127.0.0.1:5626/)" = 200 ]; }
# last_pass PYTHON-EXPRESSION: true when the expression holds for the
# daemon's /status document, `s` (its newest ended pass is s["lastPass"]).
last_pass() {
  curl -s --max-time 2 -o "$out/status.json" http://127.0.0.1:5626/status &&
    /usr/bin/python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); sys.exit(not eval("(" + sys.argv[2] + ")"))' \
      "$out/status.json" "$1" 2>/dev/null
}

# start_daemon [WRAPPER...] -- [QEMU_OPTION...]: the packaged daemon under
# qemu-arm in the root, on a freshly connected reader.
start_daemon() {
  local wrapper=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do wrapper+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  connected_reader
  started_ms=$(now_ms)
  "${wrapper[@]}" chroot "$root" /qemu-arm "$@" "$app/bindle" >"$out/stdout" 2>"$out/stderr" &
  daemon_pid=$!
}

# Ends the emulator first: a wrapper (strace) may outlive its signal.
stop_daemon() {
  kill $(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null) "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

# poll SECONDS COMMAND...: tries COMMAND every tenth of a second until it
# succeeds, for at most SECONDS.
poll() {
  local deadline=$(($(date +%s) + $1))
  shift
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

done_or_ended() { "$@" || ! kill -0 "$daemon_pid" 2>/dev/null; }
# wait_for SECONDS COMMAND...: as poll, but gives up when the daemon ends.
wait_for() {
  local seconds=$1
  shift
  poll "$seconds" done_or_ended "$@" && "$@"
}

uploaded() {
  last_pass '(s["lastPass"] or {}).get("end") == "sync complete" and not s["lastPass"]["failed"] and
             s["lastPass"]["booksSent"] > 0 and s["lastPass"]["booksFailed"] == 0'
}

# run NAME [WRAPPER...] -- [QEMU_OPTION...]: start, home page, one HTTPS pass.
run() {
  local name=$1
  shift
  start_daemon "$@"
  served_ms=
  wait_for 60 home_page && served_ms=$(($(now_ms) - started_ms))
  check "$name: serves the home page on port 5626" [ -n "$served_ms" ]
  pass_ms=
  wait_for 120 uploaded && pass_ms=$(($(now_ms) - started_ms))
  check "$name: uploads the library over HTTPS in its first pass" [ -n "$pass_ms" ]
  [ -n "$served_ms" ] && [ -n "$pass_ms" ] &&
    echo "figure: $name: home page served after ${served_ms} ms, first pass complete after ${pass_ms} ms"
  if [ -z "$pass_ms" ]; then
    echo "--- its standard error:"
    tail -20 "$out/stderr"
  fi
}

# Wi-Fi for the daemon: a veth end named eth0, as most models name it, with
# 192.0.2.1; the other end in a namespace of its own stands for a phone.
unshare --net -- sleep infinity &
phone_pid=$!
poll 5 eval '[ "$(readlink /proc/$phone_pid/ns/net)" != "$(readlink /proc/self/ns/net)" ]'
ip link add eth0 type veth peer name peer0
ip link set peer0 netns "$phone_pid"
nsenter -t "$phone_pid" -n ip link set peer0 up
nsenter -t "$phone_pid" -n ip addr add 192.0.2.2/24 dev peer0
ip link set eth0 up
ip addr add 192.0.2.1/24 dev eth0
# The phone's question, from an ordinary port to the daemon's mDNS port.
phone_resolves() {
  [ "$(nsenter -t "$phone_pid" -n dig -p 5353 @192.0.2.1 +time=1 +tries=1 +notcp +norecurse +short \
    bindle-kobo.local A 2>/dev/null)" = 192.0.2.1 ]
}

# As built, on this machine's kernel.
run "as built"
check "as built: writes its started line" grep -q $'\tstarted\t' "$out/stderr"
check "as built: stdout says it is active" grep -qx 'bindle sync active on :5626' "$out/stdout"
check "as built: log file lands in the state folder" grep -q $'\tstarted\t' "$root$state/logs"
# qemu-user refuses the multicast-all socket option; the name is answered all the same.
check "as built: advertises its name on eth0 under emulation" \
  eval 'wait_for 10 log_has "advertising hostname" && grep -qP "\tadvertising hostname\t.*eth0" "$root$state/logs"'
check "as built: a phone resolves the name by mDNS" wait_for 10 phone_resolves
check "as built: no mDNS failure" eval '! log_has "mDNS failed"'
stop_daemon

# The system calls that the readers' kernels (2.6.35, 3.0.35) lack and that
# the C library, mbedTLS or the daemon would use, failing as they do there.
# The filter applies to qemu's own calls on the host; qemu makes the same
# call for the daemon's (getrandom, copy_file_range, membarrier), so the
# daemon sees ENOSYS. rseq and clone3 are refused to the daemon by qemu
# itself. statx cannot be taken from it: qemu answers it with fstatat when
# the host refuses it.
missing=getrandom,rseq,clone3,copy_file_range,statx,membarrier
# Each run has its own System V IPC namespace: OpenSSL, which the daemon's
# libraries once used, left a mark there once the kernel's pool was ready,
# which would spare the next run the wait.
refused=(unshare --ipc strace -f -qq --seccomp-bpf -o /dev/null -e "trace=$missing" -e "inject=$missing:error=ENOSYS")

# The daemon's own system calls, as qemu-arm saw them. A call's result can
# land lines later when threads make calls at once, so what shows that a
# refused call was refused is the fallback that follows it.
called() { grep -aq " $1(" "$root/tmp/qemu-strace"; }
opened() { grep -aEq " open(at)?\(.*\"$1\"" "$root/tmp/qemu-strace"; }

run "kernel 3.0.35, newer system calls refused" "${refused[@]}" -- -r 3.0.35 -strace -D /tmp/qemu-strace
check "kernel 3.0.35: getrandom refused, mbedTLS read /dev/urandom" eval 'called getrandom && opened /dev/urandom'
check "kernel 3.0.35: the library is read where it lies, and no file in /tmp is opened" \
  eval 'opened /mnt/onboard/.kobo/KoboReader.sqlite && ! opened "/tmp/[^\"]*"'
# qemu-arm names the arm calls it does not know by number: 398 is rseq.
check "kernel 3.0.35: the C library was refused rseq" grep -aq ' Unknown syscall 398$' "$root/tmp/qemu-strace"
stop_daemon

run "kernel 2.6.35, newer system calls refused" "${refused[@]}" -- -r 2.6.35
stop_daemon

# 2.6.35 also lacks sendmmsg, which qemu makes of sendmsg calls and so
# cannot be refused here. The launcher tells the resolver not to use it on
# such kernels; this run looks the service's name up through a name server
# on loopback and checks that the daemon asked it without sendmmsg. (The
# stand-in's certificate does not name standin.test: the pass goes no
# further, and curl answers "localhost" itself.)
/usr/bin/python3 - "$out/dns" <<'DNS' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1] + ".ready", "w").close()
while True:
    q, peer = s.recvfrom(512)
    end = q.index(b"\0", 12) + 5  # the question: name, type, class
    with open(sys.argv[1] + ".log", "ab") as log:
        log.write(q[12:end - 4] + b"\n")
    a = q[end - 4:end - 2] == b"\0\1"  # type A gets 127.0.0.1, others nothing
    head = q[:2] + b"\x81\x80" + q[4:6] + (b"\0\1" if a else b"\0\0") + b"\0\0\0\0"
    answer = b"\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1" if a else b""
    s.sendto(head + q[12:end] + answer, peer)
DNS
dns_pid=$!
poll 10 test -e "$out/dns.ready"
mkdir -p "$root/etc"
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
api_host=standin.test
start_daemon "${refused[@]}" env RES_OPTIONS=single-request -- -r 2.6.35 -strace -D /tmp/qemu-strace
asked() { grep -aq standin "$out/dns.log" 2>/dev/null; }
check "kernel 2.6.35: the daemon looks the service up through the name server" wait_for 60 asked
check "kernel 2.6.35: the resolver asks one query at a time, without sendmmsg" \
  eval '! called sendmmsg'
stop_daemon
api_host=localhost
rm -f "$root/etc/resolv.conf"

# Just after boot on such a kernel, /dev/random blocks until the kernel's
# pool is seeded, and the daemon (with no getrandom) waits for that once
# before its first TLS connection, since /dev/urandom answers anyway. A
# named pipe stands in for it: it opens once something writes to it.
umount "$root/dev/random"
rm -f "$root/dev/random"
mkfifo "$root/dev/random"
start_daemon "${refused[@]}" -- -r 3.0.35
check "entropy late: serves the home page while the TLS connection waits" wait_for 60 home_page
sleep 3
check "entropy late: no pass has ended before the pool is ready" last_pass 's["passes"] == 0'
exec {seeded}<>"$root/dev/random"
printf x >&"$seeded"
check "entropy late: the pass completes once the pool is ready" wait_for 60 uploaded
exec {seeded}>&-
stop_daemon

# The launcher, under BusyBox sh as on the reader, with a stand-in daemon:
# one watcher however often udev runs it, a restart when the daemon ends,
# its standard error kept, and removal of everything when the uninstall
# marker is there.
launcher_sh=$(command -v busybox >/dev/null && echo "busybox sh" || echo sh)
fake=$out/launch
mkdir -p "$fake/app" "$fake/state" "$fake/onboard" "$fake/rules"
cp "$root$app/launch.sh" "$fake/app/launch.sh"
printf '#!/bin/sh\necho $$ >>"%s/starts"\necho "last words of $$" >&2\nexec sleep 600\n' "$fake" >"$fake/app/bindle"
chmod +x "$fake/app/bindle"
touch "$fake/rules/98-bindle.rules"
export BINDLE_LAUNCH_DIR=$fake/app BINDLE_LAUNCH_STATE=$fake/state BINDLE_LAUNCH_RULE=$fake/rules/98-bindle.rules \
  BINDLE_LAUNCH_ONBOARD=$fake/onboard BINDLE_LAUNCH_MARKER=$fake/onboard/bindle-uninstall \
  BINDLE_LAUNCH_LOCK=$fake/lock BINDLE_LAUNCH_EVENTS=$fake/events
starts() { [ -f "$fake/starts" ] && wc -l <"$fake/starts" || echo 0; }
at_least_starts() { [ "$(starts)" -ge "$1" ]; }
wait_starts() { poll 15 at_least_starts "$1"; }
$launcher_sh "$fake/app/launch.sh"
$launcher_sh "$fake/app/launch.sh"
wait_starts 1
sleep 1
# udev again, as when Wi-Fi comes on and its interface is created anew under
# whichever name the model gives it (udev's environment as it runs the rule):
# the daemon follows the interface itself, so it is neither doubled nor
# restarted.
for wifi in wlan0 eth0 mlan0; do
  env ACTION=add SUBSYSTEM=net INTERFACE="$wifi" $launcher_sh "$fake/app/launch.sh"
done
sleep 1
check "launcher run five times, for each Wi-Fi name, starts one daemon, detached" [ "$(starts)" -eq 1 ]
check "launcher notes the kernel release with each start" grep -q "starting .* on kernel $(uname -r)\$" "$fake/events"
first=$(head -1 "$fake/starts")
check "a later udev event leaves the running daemon alone" kill -0 "$first"
check "launcher keeps the daemon's standard error beside launch.log" \
  grep -qx "last words of $first" "$fake/app/daemon-stderr.log"
kill "$first"
check "launcher starts the daemon again when it ends" wait_starts 2
check "launcher notes how the daemon ended" grep -q "daemon ended with status 143; starting again in 5s" "$fake/events"
watcher=$(cat "$fake/lock/pid")
kill "$watcher" "$(tail -1 "$fake/starts")"
sleep 0.5

# A daemon that writes a lot: the kept standard error stays bounded, holds
# the newest lines, and the daemon is never stopped by it.
rm -rf "$fake/lock"
printf '#!/bin/sh\necho $$ >>"%s/starts"\nseq 1 20000 | sed "s/^/a line of the log, number /" >&2\necho "2024/06/03 21:14:09 listen tcp :5626: Address already in use" >&2\nexec sleep 600\n' \
  "$fake" >"$fake/app/bindle"
$launcher_sh "$fake/app/launch.sh"
wait_starts 3
wrote_last() { grep -q "Address already in use" "$fake/app/daemon-stderr.log" 2>/dev/null; }
check "launcher keeps the newest standard error of a busy daemon" poll 30 wrote_last
bounded() {
  [ "$(wc -c <"$fake/app/daemon-stderr.log")" -lt 32768 ] && [ "$(wc -c <"$fake/app/daemon-stderr.log.old")" -lt 32768 ]
}
check "launcher keeps its standard error under 32 KiB a file, in two files" bounded
busy=$(tail -1 "$fake/starts")
check "launcher's copy never stops the daemon" kill -0 "$busy"
watcher=$(cat "$fake/lock/pid")
kill "$watcher" "$busy"
sleep 0.5

touch "$fake/onboard/bindle-uninstall"
$launcher_sh "$fake/app/launch.sh"
removed() {
  [ ! -e "$fake/app" ] && [ ! -e "$fake/state" ] && [ ! -e "$fake/rules/98-bindle.rules" ] &&
    [ ! -e "$fake/onboard/bindle-uninstall" ]
}
check "uninstall marker removes the daemon, its state, the rule and the marker" poll 5 removed
check "uninstall starts no daemon" [ "$(starts)" -eq 3 ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
