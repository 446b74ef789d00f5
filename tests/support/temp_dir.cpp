/*
 * Makes a uniquely named folder and removes it again, ignoring errors on removal.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <system_error>

namespace bindle::support {

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "bindle-test-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, which then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace bindle::support
