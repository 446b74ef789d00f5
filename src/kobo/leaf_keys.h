// The rows on one page of a SQLite file, told apart by the text of their
// first column, read from the page's bytes alone (the file format's b-tree
// pages and records). The library's content table keeps a book's id in its
// first column, so the rows on a page that a commit wrote name the books
// whose rows it may have changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bindle::kobo {

// The first column of every row on `page` (one page image, not page 1) that
// stores text there; rows whose first column is not text are left out. An
// index or interior page holds no table row and gives none. None when the
// page's rows cannot be told apart from its bytes: an overflow or freelist
// page, a cell whose first column runs on into overflow pages, or bytes that
// are no well-formed page. `usable_size` is the page size less the bytes
// each page reserves.
std::optional<std::vector<std::string>> LeafRowKeys(std::span<const unsigned char> page, std::uint32_t usable_size);

}  // namespace bindle::kobo
