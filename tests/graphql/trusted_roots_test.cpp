#include "graphql/trusted_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace bindle::graphql {
namespace {

namespace fs = std::filesystem;

class TrustedRootsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  void File(const std::string& name) const { std::ofstream(Path(name)) << "-----BEGIN CERTIFICATE-----\n"; }

  std::string Choose(const std::vector<std::string>& candidates) const {
    std::vector<const char*> raw;
    for (const auto& c : candidates) raw.push_back(c.c_str());
    return ChooseCaBundle(raw, Path("installed.crt"));
  }

  support::TempDir dir_;
};

TEST_F(TrustedRootsTest, FirstExistingSystemBundleWins) {
  File("second.crt");
  File("third.crt");
  EXPECT_EQ(Choose({Path("first.crt"), Path("second.crt"), Path("third.crt")}), Path("second.crt"));
}

TEST_F(TrustedRootsTest, FollowsLinksToBundles) {
  File("real.crt");
  fs::create_symlink(Path("real.crt"), Path("cert.pem"));
  EXPECT_EQ(Choose({Path("cert.pem")}), Path("cert.pem"));
}

// The reader's case: nothing usable at the system paths.
TEST_F(TrustedRootsTest, FallsBackToInstalledBundleWhenNoSystemFileIsUsable) {
  fs::create_directory(Path("certs"));                        // a folder, as /etc/ssl/certs
  fs::create_symlink(Path("gone.crt"), Path("dangling.pem"));  // a link to nothing
  EXPECT_EQ(Choose({Path("missing.crt"), Path("certs"), Path("dangling.pem")}), Path("installed.crt"));
  // Named even though it is missing: the handshake then fails with a clear error.
  EXPECT_EQ(Choose({}), Path("installed.crt"));
}

}  // namespace
}  // namespace bindle::graphql
