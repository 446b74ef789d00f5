#include "kobo/leaf_rows.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "kobo/row_values.h"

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

// The bytes a value of serial type `type` takes in the record's body; none
// for the two types the format reserves.
std::optional<std::uint64_t> BodySize(std::uint64_t type) {
  static constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) return kFixed[type];
  if (type < 12) return std::nullopt;
  return (type - 12) / 2;
}

// Appends the value of serial type `type` held in `body`, which is its size.
void AppendValue(std::string& out, std::uint64_t type, std::span<const unsigned char> body) {
  if (type == 0) return AppendNullValue(out);
  if (type == 8 || type == 9) return AppendIntegerValue(out, type == 9 ? 1 : 0);
  if (type >= 12) {
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    return type % 2 == 1 ? AppendTextValue(out, bytes) : AppendBlobValue(out, bytes);
  }
  // Big-endian two's complement integers of 1 to 8 bytes, or a big-endian
  // IEEE double (type 7).
  std::uint64_t bits = 0;
  for (unsigned char byte : body) bits = (bits << 8) | byte;
  if (type == 7) return AppendRealValue(out, std::bit_cast<double>(bits));
  const unsigned width = static_cast<unsigned>(body.size()) * 8;
  if (width < 64 && (bits >> (width - 1)) != 0) bits |= ~std::uint64_t{0} << width;
  AppendIntegerValue(out, static_cast<std::int64_t>(bits));
}

// The row whose cell starts at `at`: an empty optional inside when its first
// column holds no text, none when it cannot be read.
std::optional<std::optional<LeafRow>> ReadRow(std::span<const unsigned char> page, std::size_t at,
                                              std::uint32_t usable, std::span<const std::uint32_t> columns) {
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
  // Each column's serial type and where its value starts in the record, as
  // far as the header goes and the columns asked for need.
  std::uint64_t wanted = 1;
  for (std::uint32_t column : columns) wanted = std::max<std::uint64_t>(wanted, std::uint64_t{column} + 1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  constexpr std::uint64_t kPast = ~std::uint64_t{0};  // past any page: unreadable from here on
  std::uint64_t body = *header_size;
  while (found.size() < wanted && header.at() < *header_size) {
    const std::optional<std::uint64_t> type = header.Varint();
    if (!type || header.at() > *header_size) return std::nullopt;
    const std::optional<std::uint64_t> size = BodySize(*type);
    found.emplace_back(*type, body);
    body = size && *size <= kPast - body ? body + *size : kPast;
  }
  const auto reaches = [&](std::size_t i) {
    const std::optional<std::uint64_t> size = BodySize(found[i].first);
    return size && found[i].second <= local && *size <= local - found[i].second;
  };

  // Text is every odd serial type from 13 on.
  if (found.empty() || found[0].first < 13 || found[0].first % 2 == 0) return std::optional<LeafRow>();
  if (!reaches(0)) return std::nullopt;  // the key runs on into an overflow page
  const auto bytes = [&](std::size_t i) {
    return record.subspan(static_cast<std::size_t>(found[i].second),
                          static_cast<std::size_t>(*BodySize(found[i].first)));
  };
  LeafRow row;
  row.key.assign(reinterpret_cast<const char*>(bytes(0).data()), bytes(0).size());
  if (columns.empty()) return row;
  std::string values;
  for (std::uint32_t column : columns) {
    if (column >= found.size() || !reaches(column)) return row;
    AppendValue(values, found[column].first, bytes(column));
  }
  row.print = PrintOf(values);
  return row;
}

}  // namespace

std::optional<std::vector<LeafRow>> LeafRows(std::span<const unsigned char> page, std::uint32_t usable_size,
                                             std::span<const std::uint32_t> columns) {
  if (usable_size < 480 || page.size() < usable_size) return std::nullopt;
  page = page.first(usable_size);
  const unsigned char type = page[0];
  if (type == kIndexInterior || type == kTableInterior || type == kIndexLeaf) return std::vector<LeafRow>();
  if (type != kTableLeaf) return std::nullopt;

  const std::uint32_t cells = BigEndian16(page, 3);
  const std::size_t pointers_end = kLeafHeaderSize + 2 * std::size_t{cells};
  if (pointers_end > usable_size) return std::nullopt;
  std::vector<LeafRow> rows;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::size_t at = BigEndian16(page, kLeafHeaderSize + 2 * std::size_t{i});
    if (at < pointers_end || at >= usable_size) return std::nullopt;
    std::optional<std::optional<LeafRow>> row = ReadRow(page, at, usable_size, columns);
    if (!row) return std::nullopt;
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

}  // namespace bindle::kobo
