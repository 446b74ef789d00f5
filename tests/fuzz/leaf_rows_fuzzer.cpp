// Reading the rows of a page from the e-reader's -wal, which another program
// writes: whatever its bytes, the reader stays within the page, and every
// key it names is text that the page holds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kobo/leaf_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first two bytes choose the usable size, the third the columns
  // whose values are read; the rest is the page.
  const std::uint32_t usable = 480 + ((std::uint32_t{data[0]} << 8 | data[1]) % 3617);
  const std::uint32_t columns[] = {0, data[2] % 8u, data[2] / 8u};
  const std::span<const unsigned char> page(data + 3, size - 3);
  const auto rows = bindle::kobo::LeafRows(page, usable, columns);
  if (!rows) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(page.data()), page.size());
  for (const auto& row : *rows) {
    if (bytes.find(row.key) == std::string_view::npos) std::abort();
  }
  return 0;
}
