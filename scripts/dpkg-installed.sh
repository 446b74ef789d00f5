# Sourced by deps.sh (and its test): whether a Debian package is installed
# for the architecture the build needs.
#
# dpkg_installed NAME[:ARCH]: true when NAME is installed for ARCH, or, with
# no ARCH, for this machine's own architecture or as an "all" package.
# dpkg-query given a bare name matches the package of any architecture, so
# after the device build installed libmbedtls-dev:armhf a bare
# "libmbedtls-dev" looked installed while the native one was missing.
dpkg_installed() {
  local name=${1%%:*} want
  case "$1" in
    *:*) want=${1##*:} ;;
    *) want=$(dpkg --print-architecture) ;;
  esac
  dpkg-query -W -f='${Status}\t${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed	($want|all)\$"
}
