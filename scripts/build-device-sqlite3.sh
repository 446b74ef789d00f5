#!/usr/bin/env bash
# build-device-sqlite3.sh BUILD_DIR [armhf|native]: builds a static libsqlite3
# into BUILD_DIR/sqlite3/prefix for the e-reader build, once (cached by
# version and options). "native" builds the very same library for this
# machine, for the bench's native twin of the e-reader build.
#
# It is Debian's SQLite: the source package at the version pinned in
# third_party/debian-sources.txt (Debian's patches applied), configured and
# compiled with the options of Debian's own build (its debian/rules). What
# differs is a section per function: Debian's static archive holds one code
# section per source file, so the daemon's link can neither drop the
# functions it never calls nor lay out the ones it runs together
# (CMakeLists.txt), and a pass kept nearly all of SQLite's code resident.
#
# The source comes through apt as scripts/debian-source.sh describes; the
# build runs Tcl scripts to generate sources (tclsh, package tcl).
set -euo pipefail

usage="usage: build-device-sqlite3.sh BUILD_DIR [armhf|native]"
build=$(cd "${1:?$usage}" && pwd -P)
target=${2:-armhf}
repo=$(cd "$(dirname "$0")/.." && pwd -P)
. "$repo/scripts/debian-source.sh"
jobs=${JOBS:-2}
work=$build/sqlite3
prefix=$work/prefix

# As Debian cross-builds it: the code generators (lemon and others) are
# built for and run on this machine.
case $target in
  armhf) host=(--build="$(gcc -dumpmachine)" --host=arm-linux-gnueabihf) cross=yes ;;
  native) host=() cross=no ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

# Debian's debian/rules, word for word, then the sections per function and
# the e-reader's 64-bit file offsets and time.
debian_cflags=(
  -O2 -fno-strict-aliasing
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
  -DSQLITE_ENABLE_UNLOCK_NOTIFY
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW
  -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION
  -DSQLITE_ENABLE_JSON1
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
  -DSQLITE_THREADSAFE=1
  -DSQLITE_ENABLE_FTS3_TOKENIZER=1
  -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25
  -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_SESSION
  -DSQLITE_ENABLE_STMTVTAB
  -DSQLITE_MAX_VARIABLE_NUMBER=250000
)
options=(
  --disable-shared --enable-static --with-pic
  --enable-threadsafe --enable-load-extension --enable-json --enable-fts4 --enable-fts5
  --disable-amalgamation --disable-tcl --disable-readline --disable-editline
  "CFLAGS=${debian_cflags[*]} -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
)

version=$(debian_pinned_version sqlite3)
# Rebuilt when the pinned version, the target or the options change.
key="$version $target $(printf '%s\n' "${options[@]}" | sha256sum | cut -d' ' -f1)"
if build_is_current "$prefix" "$key" lib/libsqlite3.a; then
  exit 0
fi
echo "device sqlite: building libsqlite3 $version for $target (static, a section per function)" >&2
command -v tclsh >/dev/null || { echo "device sqlite: needs tclsh (package tcl)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
debian_source "$work" sqlite3 "$work/src"

(
  mkdir -p "$work/build"
  cd "$work/build"
  BCC=gcc ../src/configure --prefix="$prefix" "${host[@]}" "${options[@]}" >&2
  make -j "$jobs" CROSS_BUILDING=$cross libsqlite3.la >&2
  mkdir -p "$prefix/lib" "$prefix/include"
  cp .libs/libsqlite3.a "$prefix/lib/"
  cp sqlite3.h "$prefix/include/"
)
echo "$key" >"$prefix/.key"
# The build tree is not needed again.
rm -rf "$work/src" "$work/build"
