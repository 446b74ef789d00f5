// Where the HTTPS client finds its trusted root certificates. A desktop
// Linux has a system bundle; the e-reader has none, so the daemon installs
// Debian's bundle beside itself and falls back to that.
#pragma once

#include <span>
#include <string>

namespace bindle::graphql {

// The first of `system_bundles` (the distributions' usual places, on the
// daemon) that is a
// regular file (after symbolic links), else `installed` (the bundle the
// install archive puts beside the daemon), whether or not it exists: with
// no roots at all every TLS handshake fails and says so, rather than
// trusting anything.
std::string ChooseCaBundle(std::span<const char* const> system_bundles, const std::string& installed);

}  // namespace bindle::graphql
