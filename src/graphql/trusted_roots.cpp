#include "graphql/trusted_roots.h"

#include <sys/stat.h>

namespace bindle::graphql {

std::string ChooseCaBundle(std::span<const char* const> system_bundles, const std::string& installed) {
  for (const char* path : system_bundles) {
    struct stat info {};
    // A folder (such as /etc/ssl/certs itself) or a dangling link is no bundle.
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return installed;
}

}  // namespace bindle::graphql
