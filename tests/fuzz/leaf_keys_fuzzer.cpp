// Reading the rows of a page from the e-reader's -wal, which another program
// writes: whatever its bytes, the reader stays within the page, and every
// key it names is text that the page holds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kobo/leaf_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the usable size; the rest is the page.
  const std::uint32_t usable = 480 + ((std::uint32_t{data[0]} << 8 | data[1]) % 3617);
  const std::span<const unsigned char> page(data + 2, size - 2);
  const auto keys = bindle::kobo::LeafRowKeys(page, usable);
  if (!keys) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(page.data()), page.size());
  for (const auto& key : *keys) {
    if (bytes.find(key) == std::string_view::npos) std::abort();
  }
  return 0;
}
