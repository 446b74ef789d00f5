// Where the HTTPS client finds its trusted root certificates. A desktop
// Linux has a system bundle; the e-reader has none, so the daemon installs
// Debian's bundle beside itself and falls back to that.
#pragma once

#include <span>
#include <string>

namespace bindle::graphql {

// The places the common Linux distributions keep their PEM bundle, in the
// order they are tried.
inline constexpr const char* kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, BSD layouts
};

// The first of `system_bundles` (kSystemCaBundles on the daemon) that is a
// regular file (after symbolic links), else `installed` (the bundle the
// install archive puts beside the daemon), whether or not it exists: with
// no roots at all every TLS handshake fails and says so, rather than
// trusting anything.
std::string ChooseCaBundle(std::span<const char* const> system_bundles, const std::string& installed);

}  // namespace bindle::graphql
