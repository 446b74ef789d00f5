/*
 * Reads and writes whole files in binary mode, so that tests compare exact bytes.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

namespace bindle::support {

std::string ReadFile(const std::string& path) {
  std::string content;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) content.append(buffer, n);
    std::fclose(in);
  }
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  const std::size_t written = std::fwrite(content.data(), 1, content.size(), file);
  // Closing flushes buffered data, so a full disk may show up only here; the count is checked
  // afterwards so that the file is closed either way.
  ASSERT_EQ(std::fclose(file), 0) << path;
  ASSERT_EQ(written, content.size()) << path;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask also keeps the setuid, setgid and sticky bits.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace bindle::support
