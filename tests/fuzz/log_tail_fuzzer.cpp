// The log tail reader on a real file. The first two bytes give the byte
// limit, the rest is the file. The result must be a suffix of the file,
// no longer than the limit, and begin just after a line feed when the
// file was cut.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "logging/logger.h"

namespace {

const std::string& TempDir() {
  static const std::string* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_tail_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return new std::string(pattern);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bindle::fuzz::Input input(data, size);
  const std::int64_t limit = input.Byte() | (input.Byte() << 8);
  const std::string_view content = input.Rest();
  {
    std::ofstream file(TempDir() + "/logs", std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  auto tail = bindle::logging::ReadLogFile(limit, TempDir());
  if (!tail) std::abort();
  if (static_cast<std::int64_t>(tail->size()) > limit) std::abort();
  if (!content.ends_with(*tail)) std::abort();
  if (tail->size() < content.size() && !tail->empty()) {
    // Cut: what precedes the tail ends a line, unless the window held none.
    const std::size_t cut = content.size() - tail->size();
    const bool window_had_newline =
        content.substr(content.size() - static_cast<std::size_t>(limit)).find('\n') != std::string_view::npos;
    if (window_had_newline && content[cut - 1] != '\n') std::abort();
  }
  return 0;
}
