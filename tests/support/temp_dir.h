// A fresh folder per test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace bindle::support {

class TempDir {
 public:
  // Made under `base` (the system's temporary folder unless given); a failure
  // to make it fails the running test.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace bindle::support
