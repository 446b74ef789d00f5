# debian-source.sh: sourced by the scripts that build a library for the
# e-reader from Debian's own source package.
#
# debian_source WORK PACKAGE VERSION DEST unpacks the source package PACKAGE
# at VERSION (Debian's patches applied) into DEST. apt fetches it with a
# private sources list and state under WORK/apt, checks the signed Release
# files and the hashes of what it fetches, and dpkg-source checks the files
# against the .dsc; the system's apt configuration is left alone.
debian_source() {
  local work=$1 package=$2 version=$3 dest=$4
  local apt_dir=$work/apt keyring=/usr/share/keyrings/debian-archive-keyring.gpg suite
  rm -rf "$apt_dir" "$work/download"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/download"
  for suite in "debian bookworm" "debian bookworm-updates" "debian-security bookworm-security"; do
    set -- $suite
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/$1 $2 main"
  done >"$apt_dir/sources.list"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  )
  apt-get "${apt_opts[@]}" update -q >&2
  # apt drops to its _apt user for downloads when run as root.
  id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] && chown _apt "$work/download"
  (cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only -q "$package=$version" >&2)
  dpkg-source -x "$work/download/${package}_${version#*:}.dsc" "$dest" >&2
  rm -rf "$work/download" "$apt_dir"
}

# build_is_current PREFIX KEY LIBRARY: true when PREFIX holds LIBRARY (a path
# inside it) from a build whose key, the Debian version and the build options,
# was KEY. The building script writes KEY to PREFIX/.key once it is done.
build_is_current() {
  local stamp=$1/.key
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$2" ] && [ -f "$1/$3" ]
}
