// Telling, from what SQLite itself wrote, that no highlight can have changed
// since an earlier read of the library, without reading the highlights.
//
// In WAL mode every commit appends frames to the -wal, each naming the one
// page it holds. A mark records how far the committed frames reached; the
// pages of the Bookmark table and its indexes (their b-tree and overflow
// pages) are listed once after a full read. A later pass reads only the
// frame headers committed since the mark: when none names a listed page,
// page 1 or a page beyond the end of the file as it was, no Bookmark row
// changed. Whatever cannot be decided from the files (the -wal restarted,
// checkpointed or gone, rollback mode, an index being rewritten) says
// "changed", and the caller reads everything.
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
#include "kobo/reader.h"

namespace bindle::kobo {

// Where the library's committed WAL content stood at one moment, and which
// -wal generation and main file it belonged to.
struct WalMark {
  std::uint64_t main_device = 0;
  std::uint64_t main_inode = 0;
  std::int64_t main_size = 0;
  std::int64_t main_modify_ns = 0;
  std::uint64_t wal_inode = 0;
  std::uint32_t page_size = 0;
  std::uint32_t checkpoint_sequence = 0;
  std::uint64_t salts = 0;       // salt-1 and salt-2 as stored, one generation's
  std::uint32_t max_frame = 0;   // the last committed frame
  std::uint32_t backfilled = 0;  // frames a checkpoint copied into the main file
  bool operator==(const WalMark&) const = default;
};

// The mark of the library's committed state now, from the WAL-index header
// at the start of its -shm (both copies equal, checksum valid) and the -wal's
// own header. Taken before a read begins, the read covers at least the frames
// it names. None when the library is not in WAL mode with a writer's -wal and
// -shm present, or the index was being rewritten.
std::optional<WalMark> MarkWal(const std::string& library);

// The pages that hold the Bookmark table and its indexes, in one committed
// state, as a bit per page of the file.
class HighlightPages {
 public:
  HighlightPages() = default;
  HighlightPages(std::vector<bool> pages, std::uint32_t page_count)
      : pages_(std::move(pages)), page_count_(page_count) {}
  bool Holds(std::uint32_t page) const { return page < pages_.size() && pages_[page]; }
  // Pages in the file when they were listed.
  std::uint32_t page_count() const { return page_count_; }

 private:
  std::vector<bool> pages_;
  std::uint32_t page_count_ = 0;
};

// Lists the highlight pages in the read under way on `db` (SQLite's dbstat
// table, restricted to each b-tree by name). Fails when the library keeps
// pointer-map pages (auto-vacuum), whose owners the list cannot name, or
// when dbstat is missing.
Result<HighlightPages> ListHighlightPages(Database& db);

// Whether a commit since `since` may have changed a highlight, judged from
// the frames between `since` and `now` (both from MarkWal, `now` the later):
// false only when both belong to the same -wal generation and main file
// state and every frame in between names a page of another table or index.
bool HighlightsMayHaveChanged(const std::string& library, const WalMark& since, const WalMark& now,
                              const HighlightPages& pages);

}  // namespace bindle::kobo
