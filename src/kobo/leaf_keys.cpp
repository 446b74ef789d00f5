#include "kobo/leaf_keys.h"

namespace bindle::kobo {
namespace {

// The b-tree page types, from the first byte of a page's header.
constexpr unsigned char kIndexInterior = 0x02;
constexpr unsigned char kTableInterior = 0x05;
constexpr unsigned char kIndexLeaf = 0x0a;
constexpr unsigned char kTableLeaf = 0x0d;
constexpr std::size_t kLeafHeaderSize = 8;

// A reader that never runs past the end it was given.
class Cursor {
 public:
  Cursor(std::span<const unsigned char> bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  std::size_t at() const { return at_; }

  // SQLite's variable-length integer: big-endian groups of 7 bits, the high
  // bit set on every byte but the last; a ninth byte gives all 8 bits.
  std::optional<std::uint64_t> Varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const unsigned char byte = bytes_[at_++];
      if (i == 8) return (value << 8) | byte;
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_;
};

std::uint32_t BigEndian16(std::span<const unsigned char> page, std::size_t at) {
  return (std::uint32_t{page[at]} << 8) | page[at + 1];
}

// How much of a table row's payload of `payload` bytes a leaf keeps itself;
// the rest goes to overflow pages.
std::uint64_t LocalPayload(std::uint64_t payload, std::uint32_t usable) {
  const std::uint64_t max_local = usable - 35;
  if (payload <= max_local) return payload;
  const std::uint64_t min_local = (std::uint64_t{usable - 12} * 32 / 255) - 23;
  const std::uint64_t local = min_local + (payload - min_local) % (usable - 4);
  return local <= max_local ? local : min_local;
}

// The first column of the row whose cell starts at `at`: its text, an empty
// optional inside when it holds no text, none when it cannot be read.
std::optional<std::optional<std::string>> FirstText(std::span<const unsigned char> page, std::size_t at,
                                                     std::uint32_t usable) {
  Cursor cell(page, at);
  const std::optional<std::uint64_t> payload = cell.Varint();
  if (!payload || !cell.Varint()) return std::nullopt;  // the size, then the rowid
  const std::uint64_t local = LocalPayload(*payload, usable);
  const std::size_t start = cell.at();
  if (local > usable || start + local > usable) return std::nullopt;
  const std::span<const unsigned char> record = page.subspan(start, static_cast<std::size_t>(local));

  Cursor header(record, 0);
  const std::optional<std::uint64_t> header_size = header.Varint();
  if (!header_size || *header_size > local || *header_size < header.at()) return std::nullopt;
  if (header.at() == *header_size) return std::optional<std::string>();  // a row of no columns
  const std::optional<std::uint64_t> type = header.Varint();
  if (!type || header.at() > *header_size) return std::nullopt;
  // Text is every odd serial type from 13 on; its length is (type - 13) / 2.
  if (*type < 13 || *type % 2 == 0) return std::optional<std::string>();
  const std::uint64_t length = (*type - 13) / 2;
  if (*header_size + length > local) return std::nullopt;  // runs on into an overflow page
  const auto* text = reinterpret_cast<const char*>(record.data() + *header_size);
  return std::optional<std::string>(std::string(text, static_cast<std::size_t>(length)));
}

}  // namespace

std::optional<std::vector<std::string>> LeafRowKeys(std::span<const unsigned char> page, std::uint32_t usable_size) {
  if (usable_size < 480 || page.size() < usable_size) return std::nullopt;
  page = page.first(usable_size);
  const unsigned char type = page[0];
  if (type == kIndexInterior || type == kTableInterior || type == kIndexLeaf) return std::vector<std::string>();
  if (type != kTableLeaf) return std::nullopt;

  const std::uint32_t cells = BigEndian16(page, 3);
  const std::size_t pointers_end = kLeafHeaderSize + 2 * std::size_t{cells};
  if (pointers_end > usable_size) return std::nullopt;
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::size_t at = BigEndian16(page, kLeafHeaderSize + 2 * std::size_t{i});
    if (at < pointers_end || at >= usable_size) return std::nullopt;
    std::optional<std::optional<std::string>> key = FirstText(page, at, usable_size);
    if (!key) return std::nullopt;
    if (*key) keys.push_back(std::move(**key));
  }
  return keys;
}

}  // namespace bindle::kobo
