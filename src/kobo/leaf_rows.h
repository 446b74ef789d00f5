// The rows on one page of a SQLite file, read from the page's bytes alone
// (the file format's b-tree pages and records): each told apart by the
// text of its first column, with the values of chosen columns. The
// library's content table keeps a book's id in its first column, so the
// rows on a page that a commit wrote name the books whose rows it may have
// changed, and the print of their values tells whether the columns a book
// is made of did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bindle::kobo {

// One row of a table leaf page.
struct LeafRow {
  std::string key;  // the text of its first column
  // The print (kobo/row_values.h) of its values in the columns asked for,
  // in the order asked. None when no column was asked for, or any of them
  // is not on the page: it runs on into overflow pages, or the row was
  // written before the column was added (its value is then the column's
  // default, which the page does not hold).
  std::optional<std::uint64_t> print;
};

// The rows on `page` (one page image, not page 1) whose first column holds
// text; rows whose first column is not text are left out, and an index or
// interior page holds no table row and gives none. `columns` are positions
// in the table's records. None when the page's rows cannot be told apart
// from its bytes: an overflow or freelist page, a cell whose first column
// runs on into overflow pages, or bytes that are no well-formed page.
// `usable_size` is the page size less the bytes each page reserves.
std::optional<std::vector<LeafRow>> LeafRows(std::span<const unsigned char> page, std::uint32_t usable_size,
                                             std::span<const std::uint32_t> columns);

}  // namespace bindle::kobo
