#!/bin/sh
# launch.sh: starts the bindle daemon once, detached, and starts it again
# whenever it ends. udev runs it on firmware 4 (98-bindle.rules), the init
# script /etc/init.d/bindle on firmware 5 and later; neither must wait, so it
# returns at once and leaves a watcher ("launch.sh watch") in its own session.
# "launch.sh stop" ends the watcher and the daemon.
# Running it while a watcher is alive does nothing, which is what the udev
# rule's later events (the Wi-Fi interface, wlan0, eth0 or mlan0 by model,
# created when Wi-Fi comes on) meet: the daemon follows that interface itself
# and is never restarted for it, so the launcher reads no interface name.
# BusyBox sh compatible.
# It starts the daemon on any kernel the readers have shipped (2.6.35 on).
#
# launch.log records each start (with the firmware version and the kernel
# release) and each end;
# daemon-stderr.log beside it keeps the newest part of the daemon's standard
# error, where a fatal start-up line goes.
#
# An empty file named bindle-uninstall in the reader's .kobo folder makes the
# next watcher remove the daemon, its state, its copy of the state on the
# user partition and the start-up hooks (udev rule, init script and its link)
# instead.

dir=/usr/local/bin/bindle-daemon
state=/usr/local/bin/bindle
rule=/etc/udev/rules.d/98-bindle.rules
init=/etc/init.d/bindle
init_link=/etc/rcS.d/S99bindle
onboard=/mnt/onboard/.kobo
adds=/mnt/onboard/.adds/bindle
marker=$onboard/bindle-uninstall
lock=/tmp/bindle-launch.lock
events=$dir/launch.log

# Overridable only for the package's own tests.
dir=${BINDLE_LAUNCH_DIR:-$dir}
state=${BINDLE_LAUNCH_STATE:-$state}
rule=${BINDLE_LAUNCH_RULE:-$rule}
init=${BINDLE_LAUNCH_INIT:-$init}
init_link=${BINDLE_LAUNCH_INIT_LINK:-$init_link}
marker=${BINDLE_LAUNCH_MARKER:-$marker}
onboard=${BINDLE_LAUNCH_ONBOARD:-$onboard}
adds=${BINDLE_LAUNCH_ADDS:-$adds}
lock=${BINDLE_LAUNCH_LOCK:-$lock}
events=${BINDLE_LAUNCH_EVENTS:-$events}
daemon=$dir/bindle
errors=$dir/daemon-stderr.log

note() {
  # A short record of starts and ends, kept under 32 KB.
  if [ -f "$events" ] && [ "$(wc -c <"$events")" -gt 32768 ]; then
    mv -f "$events" "$events.old"
  fi
  echo "$(date '+%Y/%m/%d %H:%M:%S') $*" >>"$events"
}

watcher_alive() {
  pid=$(cat "$lock/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q launch.sh "/proc/$pid/cmdline" 2>/dev/null
}

# Takes the lock (mkdir is atomic), replacing one left by a dead watcher.
take_lock() {
  if mkdir "$lock" 2>/dev/null; then
    echo $$ >"$lock/pid"
    return 0
  fi
  watcher_alive && return 1
  rm -rf "$lock"
  mkdir "$lock" 2>/dev/null || return 1
  echo $$ >"$lock/pid"
}

uninstall() {
  note "uninstall requested: removing $dir, $state, $adds/state-copy, $rule, $init and $init_link"
  rm -f "$rule" "$init_link" "$init" "$marker" "$adds"/state-copy*
  rm -rf "$state" "$dir" "$lock"
}

# The firmware version, the third comma-separated field of .kobo/version,
# or "unknown"; only digits and dots are taken from the file, which a
# computer can write.
firmware() {
  version=
  if [ -f "$onboard/version" ]; then
    IFS=, read -r _ _ version _ <"$onboard/version"
    version=$(printf '%s' "$version" | tr -cd '0-9.')
  fi
  echo "${version:-unknown}"
}

# Ends the watcher and the daemon. The watcher leads its own process group
# (setsid), which also holds the daemon and the copier of its standard error.
stop() {
  watcher_alive || return 0
  if ! kill -TERM "-$pid" 2>/dev/null; then
    # Started without setsid: the watcher, then the daemon by its command line.
    kill -TERM "$pid" 2>/dev/null
    for p in /proc/[0-9]*; do
      grep -q "$daemon" "$p/cmdline" 2>/dev/null && kill -TERM "${p#/proc/}" 2>/dev/null
    done
  fi
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 10 ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    rm -rf "$lock"
  fi
  note "stopped"
}

# Keeps the newest 16 KiB of standard input, written to $errors once the
# input ends (the daemon ended), and moves the run before's to $errors.old.
# Every line the daemon logs also reaches its log file; what the log file
# lacks (a fatal line before exit status 1, a crash report) comes last. A
# copy as the lines arrive cost a few processes and a flash write for every
# 16 KiB, and a pass logs two lines a book: far more than the pass itself.
# A tail that cannot keep bytes (no -c) keeps nothing; either way the input
# is read to its end, or the daemon would die of SIGPIPE at its next line.
keep_errors() {
  if tail -c 16384 >"$errors.new" 2>/dev/null; then
    mv -f "$errors" "$errors.old" 2>/dev/null
    mv -f "$errors.new" "$errors" 2>/dev/null
  else
    cat >/dev/null
  fi
}

# Runs the daemon once, its standard error through keep_errors, and leaves
# its exit status in $status.
run_daemon() {
  rm -f "$lock/status"
  # The web page and mDNS answer at nice 10: ahead of the daemon's sync
  # passes, which move their own thread to nice 19 and the idle I/O class,
  # and behind the reading software, whose page turns must never wait.
  nice=
  command -v nice >/dev/null 2>&1 && nice="nice -n 10"
  { $nice "$daemon" </dev/null 2>&1 >/dev/null; echo $? >"$lock/status"; } | keep_errors
  status=$(cat "$lock/status" 2>/dev/null) || status=unknown
}

watch() {
  take_lock || exit 0
  trap 'rm -rf "$lock"' EXIT
  trap 'exit 0' TERM INT HUP

  # The reader's storage is mounted a little after the boot-time events.
  waited=0
  while [ ! -d "$onboard" ] && [ "$waited" -lt 120 ]; do
    sleep 2
    waited=$((waited + 2))
  done
  if [ -e "$marker" ]; then
    uninstall
    exit 0
  fi

  # Kernels that group processes by session for the scheduler (autogroups,
  # 2.6.38 and later when built in) weigh this session, the daemon's, as one
  # against the reading software's whatever the nice values inside it: its
  # group gets the lowest weight, so that a sync pass never slows a page
  # turn. Inside it the web page and mDNS still come before a pass.
  [ -w /proc/self/autogroup ] && echo 19 >/proc/self/autogroup 2>/dev/null

  # The daemon reads no environment; nothing is to be injected into it either.
  unset LD_PRELOAD LD_LIBRARY_PATH
  # Kernels before 3.0 lack sendmmsg, with which the C library's resolver
  # sends its A and AAAA queries together: every look-up would fail. Told to
  # send one query at a time, it uses send instead.
  case $(uname -r) in
    2.*) export RES_OPTIONS=single-request ;;
  esac
  delay=5
  while :; do
    started=$(date +%s)
    note "starting $daemon (firmware $(firmware)) on kernel $(uname -r)"
    run_daemon
    # Quick failures back off up to five minutes; a long run resets the delay.
    if [ $(($(date +%s) - started)) -ge 60 ]; then delay=5; fi
    note "daemon ended with status $status; starting again in ${delay}s (its standard error: $errors)"
    sleep "$delay"
    delay=$((delay * 2))
    [ "$delay" -gt 300 ] && delay=300
  done
}

case "${1:-}" in
  watch) watch ;;
  stop) stop ;;
  *)
    watcher_alive && exit 0
    if command -v setsid >/dev/null 2>&1; then
      setsid /bin/sh "$0" watch </dev/null >/dev/null 2>&1 &
    else
      /bin/sh "$0" watch </dev/null >/dev/null 2>&1 &
    fi
    exit 0
    ;;
esac
