#!/bin/sh
# driver.sh: installs bindle on a reader with firmware 5 or later. The
# firmware's update service finds .kobo/update.tar on the user partition,
# extracts this script from it and runs it from the running system:
#
#     /tmp/update/driver.sh <path of update.tar> stage1 <PRODUCT>
#
# Stage 1 checks the package before it writes anything, then installs the
# daemon's folder (the same files as KoboRoot.tgz on firmware 4), the init
# script /etc/init.d/bindle and its link /etc/rcS.d/S99bindle. The state
# folder /usr/local/bin/bindle is never touched, and nothing is restarted:
# the reboot that follows the update starts the new daemon. Any other stage
# does nothing. The reader shows nothing of this, so a short record goes to
# .adds/bindle/install.log on the user partition.
# BusyBox sh compatible.

version=@VERSION@
archive=${1:-}
stage=${2:-}
product=$(printf '%s' "${3:-}" | tr -cd 'A-Za-z0-9_.-')

bin=/usr/local/bin
dir=$bin/bindle-daemon
state=$bin/bindle
init=/etc/init.d/bindle
link=/etc/rcS.d/S99bindle
record=/mnt/onboard/.adds/bindle/install.log
# Unpacked here first: on the same file system as $dir, so that the folder
# is put in place by renames.
staging=$bin/.bindle-install
payload=bindle.tgz

note() {
  mkdir -p "${record%/*}" 2>/dev/null
  # The newest lines only, well under 16 KiB.
  if [ -f "$record" ] && [ "$(wc -c <"$record")" -gt 16384 ]; then
    tail -n 40 "$record" >"$record.tmp" && mv -f "$record.tmp" "$record"
  fi
  echo "$(date '+%Y/%m/%d %H:%M:%S') $*" >>"$record" 2>/dev/null
}

# The payload's checksum, listed in the package, against the payload read
# whole from the package: a truncated or damaged update.tar fails here,
# before anything is written. sha256sum where the BusyBox has it, else md5sum.
check_package() {
  if command -v sha256sum >/dev/null 2>&1; then
    tool=sha256sum list=SHA256SUMS
  elif command -v md5sum >/dev/null 2>&1; then
    tool=md5sum list=MD5SUMS
  else
    problem="this reader has neither sha256sum nor md5sum to check it"
    return 1
  fi
  # Split into words on purpose ("<sum>  <name>"), without globbing.
  set -f
  # shellcheck disable=SC2046
  set -- $(tar -xOf "$archive" "$list" 2>/dev/null)
  if [ $# -ne 2 ] || [ "$2" != "$payload" ]; then
    set +f
    problem="its checksum list $list is missing or damaged"
    return 1
  fi
  expected=$1
  # shellcheck disable=SC2046
  set -- $(tar -xOf "$archive" "$payload" 2>/dev/null | $tool)
  set +f
  if [ "${1:-}" != "$expected" ]; then
    problem="$payload is damaged or incomplete ($tool does not match)"
    return 1
  fi
}

# A folder left by an install that a power cut ended: the complete new one
# if the swap had begun, else the old one; then nothing of it is kept.
tidy() {
  if [ ! -d "$dir" ]; then
    if [ -d "$dir.new" ]; then
      mv "$dir.new" "$dir"
    elif [ -d "$dir.old" ]; then
      mv "$dir.old" "$dir"
    fi
  fi
  rm -rf "$staging" "$dir.new" "$dir.old"
}

# Before the renames: the installed files are as they were.
refuse() {
  note "not installed: $*; nothing was changed"
  rm -rf "$staging" "$dir.new"
  # Non-zero as every stage 1 here: see the end of the script.
  exit 1
}

# After them: the new folder is in place, its start-up hook may not be.
fail() {
  note "install incomplete: $*; copy update.tar again"
  exit 1
}

install_package() {
  tidy
  mkdir -p "$staging" || refuse "cannot create $staging"
  tar -xOf "$archive" "$payload" | tar -xzf - -C "$staging" ||
    refuse "cannot unpack $payload into $staging (is the reader's storage full?)"
  new=$staging$dir
  for f in bindle lib/ld-linux-armhf.so.3 launch.sh bindle.init; do
    [ -s "$new/$f" ] || refuse "$payload lacks ${dir#/}/$f"
  done
  # The start and end records of the running install carry over.
  for f in "$dir"/launch.log* "$dir"/daemon-stderr.log*; do
    [ -f "$f" ] && cp -p "$f" "$new/" 2>/dev/null
  done
  # Everything on the flash before the renames make it the daemon.
  sync
  mv "$new" "$dir.new" || refuse "cannot move the new folder beside $dir"
  rm -rf "$staging"
  if [ -d "$dir" ]; then
    mv "$dir" "$dir.old" || refuse "cannot move the old folder aside"
  fi
  if ! mv "$dir.new" "$dir"; then
    mv "$dir.old" "$dir" 2>/dev/null
    refuse "cannot put the new folder in place"
  fi
  # A running daemon keeps its open files; the next boot starts the new one.
  rm -rf "$dir.old"

  # The start-up hook goes in last, once the folder it starts is there. Its
  # temporary names begin with a dot, which the boot's S* never matches.
  mkdir -p "${init%/*}" "${link%/*}"
  tmp_init=${init%/*}/.bindle.new
  if ! { cp "$dir/bindle.init" "$tmp_init" && chmod 0755 "$tmp_init" && sync && mv -f "$tmp_init" "$init"; }; then
    fail "cannot install $init"
  fi
  tmp_link=${link%/*}/.S99bindle.new
  rm -f "$tmp_link"
  if ! { ln -s ../init.d/bindle "$tmp_link" && mv -f "$tmp_link" "$link"; }; then
    fail "cannot install $link"
  fi
  sync

  kept="no state folder yet"
  [ -d "$state" ] && kept="state folder $state kept"
  note "installed bindle $version: $dir, $init, $link; $kept; it starts at the next boot"
}

case $stage in
  stage1)
    note "installing bindle $version from $archive (stage1, product ${product:-unknown})"
    [ -f "$archive" ] || refuse "no package at '$archive'"
    check_package || refuse "update.tar is damaged or incomplete, copy it again ($problem)"
    install_package
    ;;
  *)
    # The recovery system would run stage 2 to flash a root file system;
    # this package never gets there and has nothing to do in it.
    exit 0
    ;;
esac

# Exit status 0 would send the reader into its recovery system for stage 2,
# which flashes a whole root file system image and so would remove what was
# just installed; a non-zero status ends the update here, and the reader
# restarts into its own system with the daemon in place.
exit 1
