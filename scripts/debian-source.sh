# debian-source.sh: sourced by the scripts that build a library for the
# e-reader from Debian's own source package, at the version pinned in
# third_party/debian-sources.txt.

debian_source_pins=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)/third_party/debian-sources.txt

# debian_pinned_version PACKAGE prints the version of PACKAGE that the pin
# file names.
debian_pinned_version() {
  local version
  version=$(awk -v p="$1" '$1 == p { print $2 }' "$debian_source_pins")
  if [ -z "$version" ]; then
    echo "debian source: $1 has no line in $debian_source_pins" >&2
    return 1
  fi
  echo "$version"
}

# debian_source WORK PACKAGE DEST unpacks the source package PACKAGE at its
# pinned version (Debian's patches applied) into DEST. apt fetches it with a
# private sources list and state under WORK/apt, checks the signed Release
# files and the hashes of what it fetches; the .dsc must then have the pinned
# SHA-256, and dpkg-source checks the other files against the .dsc. The
# system's apt configuration is left alone. Any failure ends in one message
# that names the package, the version and the pin file.
debian_source() {
  local work=$1 package=$2 dest=$3 version sha256
  version=$(debian_pinned_version "$package") || return 1
  sha256=$(awk -v p="$package" '$1 == p { print $3 }' "$debian_source_pins")
  if ! debian_source_fetch "$work" "$package" "$version" "$sha256" "$dest"; then
    echo "debian source: could not fetch or check Debian's source package $package $version," \
      "pinned in $debian_source_pins. Debian may have replaced that version (a security" \
      "update drops the one before it): see that file for how to move the pin." >&2
    return 1
  fi
}

# Each step checked by hand: callers run debian_source where set -e is off.
debian_source_fetch() {
  local work=$1 package=$2 version=$3 sha256=$4 dest=$5
  local apt_dir=$work/apt keyring=/usr/share/keyrings/debian-archive-keyring.gpg suite
  local dsc=$work/download/${package}_${version#*:}.dsc
  rm -rf "$apt_dir" "$work/download"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/download" || return 1
  for suite in "debian bookworm" "debian bookworm-updates" "debian-security bookworm-security"; do
    set -- $suite
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/$1 $2 main"
  done >"$apt_dir/sources.list"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  )
  apt-get "${apt_opts[@]}" update -q >&2 || return 1
  # apt drops to its _apt user for downloads when run as root.
  if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$work/download"; fi
  (cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only -q "$package=$version" >&2) ||
    return 1
  # apt may take a later version whose number begins with the pinned one.
  if [ ! -f "$dsc" ]; then
    echo "debian source: apt fetched no $(basename "$dsc"): the archive offers no $package $version" >&2
    return 1
  fi
  if ! echo "$sha256  $dsc" | sha256sum --check --status; then
    echo "debian source: $(basename "$dsc") has SHA-256 $(sha256sum "$dsc" | cut -d' ' -f1)," \
      "the pin says $sha256" >&2
    return 1
  fi
  dpkg-source -x "$dsc" "$dest" >&2 || return 1
  rm -rf "$work/download" "$apt_dir"
}

# build_is_current PREFIX KEY LIBRARY: true when PREFIX holds LIBRARY (a path
# inside it) from a build whose key, the Debian version and the build options,
# was KEY. The building script writes KEY to PREFIX/.key once it is done.
build_is_current() {
  local stamp=$1/.key
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$2" ] && [ -f "$1/$3" ]
}
