#!/usr/bin/env bash
# httplib-source.sh DEST: puts cpp-httplib's header and implementation,
# DEST/httplib.h and DEST/httplib.cc, from the source package of the
# installed libcpp-httplib-dev (Debian's patches applied, split by the
# package's own split.py as Debian's build splits it). Every build folder
# compiles the implementation into our web library with its own flags, so
# they share one copy; it is fetched again only when the installed version
# changes. Prints nothing when the copy is current.
set -euo pipefail

mkdir -p "${1:?usage: httplib-source.sh DEST}"
dest=$(cd "$1" && pwd -P)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
. "$repo/scripts/debian-source.sh"  # build_is_current

version=$(dpkg-query -W -f='${Version}' "libcpp-httplib-dev:$(dpkg --print-architecture)" 2>/dev/null) || {
  echo "cpp-httplib source: libcpp-httplib-dev is not installed (scripts/deps.sh installs it)" >&2
  exit 1
}
# Build folders configured at the same time wait for one another here.
exec 9>"$dest/.lock"
flock 9
build_is_current "$dest" "$version" httplib.cc && exit 0

echo "cpp-httplib source: fetching Debian's cpp-httplib $version into $dest" >&2
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# In a shell of its own, so that its first failure ends it.
if ! bash -euo pipefail -c '. "$1"; debian_source "$2" cpp-httplib "$3" "$2/src"
    python3 "$2/src/split.py" --out "$2/split" >&2' _ "$repo/scripts/debian-source.sh" "$work" "$version"; then
  echo "cpp-httplib source: could not fetch or unpack Debian's source package cpp-httplib $version" \
    "(deb-src from deb.debian.org); the build compiles it and cannot go on without it" >&2
  exit 1
fi
rm -f "$dest/.key"
install -m 0644 "$work/split/httplib.h" "$work/split/httplib.cc" "$dest/"
echo "$version" >"$dest/.key"
