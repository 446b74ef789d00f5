// Telling, from what SQLite itself wrote, that no highlight can have changed
// since an earlier read of the library, and which books' rows may have,
// without reading the highlights or the books.
//
// In WAL mode every commit appends frames to the -wal, each naming the one
// page it holds. A mark records how far the committed frames reached; the
// watched pages (the Bookmark table and its indexes, and content's indexes,
// with their overflow pages) are listed once after a full read. A later
// pass reads only the frames committed since the mark: when none names a
// watched page, a page beyond the end of the file as it was, or page 1 with
// another schema cookie than the answers were read under, no
// Bookmark row changed, and no book row was added, removed or given another
// id. The rows on the other pages written are then told apart by their
// first column, which in content is the book's id: only those books' rows
// may have changed, and their values on the page show whether the columns
// a book is made of did. Whatever cannot be decided from the files (the -wal
// restarted, checkpointed or gone, rollback mode, an index being rewritten)
// says "changed", and the caller reads everything.
//
// MarkWal reads the library and its -shm through the process's file table
// (kobo/file_table.h), so closing them drops no lock held on them; the -wal,
// on which nobody takes a lock, is opened directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kobo/leaf_rows.h"
#include "kobo/reader.h"
#include "kobo/stamp.h"

namespace bindle::kobo {

// Where the library's committed WAL content stood at one moment, and which
// -wal generation and main file it belonged to.
struct WalMark {
  // The main file's identity, size and modification time; its change time
  // is left at 0, since a checkpoint moves the others and nothing else
  // that matters here moves it.
  FileStamp main{};
  std::uint64_t wal_inode = 0;
  std::uint32_t page_size = 0;
  // From the -wal's header, which describes the generation only once it
  // holds a frame: a -wal that is empty, or restarted and not yet written
  // to, keeps an older header or none. Then 0.
  std::uint32_t checkpoint_sequence = 0;
  std::uint64_t salts = 0;       // salt-1 and salt-2 as the -shm holds them, one generation's
  std::uint32_t max_frame = 0;   // the last committed frame; 0 when the -wal holds none
  std::uint32_t backfilled = 0;  // frames a checkpoint copied into the main file
  bool operator==(const WalMark&) const = default;
};

// The mark of the library's committed state now, from the WAL-index header
// at the start of its -shm (both copies equal, checksum valid) and, once the
// -wal holds a frame, the -wal's own header. Taken before a read begins, the
// read covers at least the frames it names. None when the library is not in
// WAL mode with a writer's -wal and -shm present, or the index was being
// rewritten.
std::optional<WalMark> MarkWal(const std::string& library);

// The watched pages of the library in one committed state, as a bit per
// page of the file, and what reading its other pages needs.
class WatchedPages {
 public:
  WatchedPages() = default;
  WatchedPages(std::vector<bool> pages, std::uint32_t page_count, std::uint32_t usable_size, bool rows_readable,
               std::vector<std::uint32_t> book_columns)
      : pages_(std::move(pages)),
        page_count_(page_count),
        usable_size_(usable_size),
        rows_readable_(rows_readable),
        book_columns_(std::move(book_columns)) {}
  bool Holds(std::uint32_t page) const { return page < pages_.size() && pages_[page]; }
  // Pages in the file when they were listed.
  std::uint32_t page_count() const { return page_count_; }
  // Each page's size less the bytes it reserves.
  std::uint32_t usable_size() const { return usable_size_; }
  // Whether a written page of content names its rows' books: content is a
  // table with rowids, the book's id is its first column, an index leads
  // with that id, and text is UTF-8.
  bool rows_readable() const { return rows_readable_; }
  // Where each column of kBookColumns (kobo/queries.h) sits in content's
  // records, in that order; empty when not every one is stored there.
  const std::vector<std::uint32_t>& book_columns() const { return book_columns_; }

 private:
  std::vector<bool> pages_;
  std::uint32_t page_count_ = 0;
  std::uint32_t usable_size_ = 0;
  bool rows_readable_ = false;
  std::vector<std::uint32_t> book_columns_;
};

// Lists the watched pages in the read under way on `db` (SQLite's dbstat
// table, restricted to each b-tree by name). Fails when the library keeps
// pointer-map pages (auto-vacuum), whose owners the list cannot name, when
// dbstat is missing, or when content has no index (its rows could then come
// and go unseen).
Result<WatchedPages> ListWatchedPages(Database& db);

// What the commits between two marks (both from MarkWal, `now` the later)
// wrote, as far as the books and their highlights are concerned.
struct FrameReport {
  // A watched page, page 1 with another schema cookie or a page past the
  // listed end was written, or the frames cannot tell (another -wal
  // generation or main file state): anything may have changed.
  bool watched_written = true;
  // When no watched page was written: every row on the other pages
  // written, as the newest of their frames holds them, keyed by its first
  // column (for content, the id of each book whose row may have changed),
  // with the print of its values in the book columns. None when a written
  // page's rows cannot be told apart that way (an overflow or freelist
  // page, a long first column): any book's row may have changed.
  std::optional<std::vector<LeafRow>> rows;
};

// `schema_cookie` is the schema cookie (the header's schema version) of the
// first read the answers came from: a frame of page 1 that keeps it changed
// no table's root or columns, only the freelist or the file's size (as when
// a row's overflow pages are freed and taken again). None counts every
// frame of page 1 as a change.
FrameReport ReadFrames(const std::string& library, const WalMark& since, const WalMark& now,
                       const WatchedPages& pages, std::optional<std::uint32_t> schema_cookie);

// The schema cookie of the read under way on `db`.
Result<std::uint32_t> SchemaCookie(Database& db);

}  // namespace bindle::kobo
