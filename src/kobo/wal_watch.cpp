// Why the frames since a mark can prove the highlights unchanged.
//
// A b-tree is what can be reached from its root page: its interior and leaf
// pages, and the overflow pages that its cells point to. Its root's number
// lives in the schema, and any change to the schema rewrites page 1 (the
// schema cookie). If a commit writes no page that the Bookmark table's or
// its indexes' b-trees reach, every page they reach holds the same bytes as
// before, so they reach the same pages and hold the same rows. By induction
// over the commits since the mark, frames that name none of those pages
// leave every Bookmark row as it was.
//
// This holds however pages move between tables. A page that a table frees
// and the Bookmark b-tree then takes is reachable only once a pointer to it
// is written into a page that b-tree already reaches (its parent, or the
// cell that starts an overflow chain), and that page is listed. The other
// way round, the page that pointed to a page leaving the Bookmark b-tree is
// rewritten, and it is listed too. Taking a page from the freelist or from
// the end of the file, and freeing one, also rewrites page 1 (the freelist
// count, the file's size in pages), and a write to page 1 always counts as
// a change; so does any page past the end of the file as it was listed,
// whose owner the list cannot know. Libraries with pointer-map pages
// (auto-vacuum) move pages without their old parents' knowledge and are not
// listed at all.
//
// The list comes from a read that began after the mark was taken and may
// hold a later state; the argument runs backwards over the commits between
// the mark and that state as well, so the list of any state in between
// serves.
#include "kobo/wal_watch.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/unique_fd.h"
#include "kobo/columns.h"
#include "kobo/file_table.h"

namespace bindle::kobo {
namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit names the checksums' byte order
constexpr std::uint32_t kWalVersion = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;

// The WAL-index header (the first 48 bytes of the -shm, twice over), in the
// byte order of the machine that wrote it, and the checkpoint's progress.
constexpr std::size_t kIndexHeaderSize = 48;
constexpr std::size_t kIndexVersionAt = 0;
constexpr std::size_t kIndexInitAt = 12;
constexpr std::size_t kIndexMaxFrameAt = 16;
constexpr std::size_t kIndexSaltsAt = 32;
constexpr std::size_t kIndexChecksumAt = 40;
constexpr std::size_t kBackfillAt = 2 * kIndexHeaderSize;

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t Native32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint64_t Salts(const unsigned char* p) {
  std::uint64_t salts;
  std::memcpy(&salts, p, sizeof salts);
  return salts;
}

// SQLite's checksum of the WAL-index header, over its first 40 bytes read
// as native 32-bit words.
bool IndexChecksumHolds(const unsigned char* header) {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t at = 0; at < kIndexChecksumAt; at += 8) {
    s1 += Native32(header + at) + s2;
    s2 += Native32(header + at + 4) + s1;
  }
  return s1 == Native32(header + kIndexChecksumAt) && s2 == Native32(header + kIndexChecksumAt + 4);
}

// The committed frames and their generation as the -shm says, when a writer
// is not halfway through updating it.
// Opened through the process's file table: SQLite holds its read marks on
// this file, and a plain close here would drop them.
bool ReadWalIndex(const std::string& shm, WalMark& mark) {
  Result<LibraryFile> file = LibraryFile::Open(shm);
  if (!file) return false;
  unsigned char index[kBackfillAt + 4];
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::pread(file->fd(), index, sizeof index, 0) != static_cast<ssize_t>(sizeof index)) return false;
    if (std::memcmp(index, index + kIndexHeaderSize, kIndexHeaderSize) != 0) continue;
    if (Native32(index + kIndexVersionAt) != kWalVersion || index[kIndexInitAt] != 1 ||
        !IndexChecksumHolds(index)) {
      continue;
    }
    mark.max_frame = Native32(index + kIndexMaxFrameAt);
    mark.salts = Salts(index + kIndexSaltsAt);
    mark.backfilled = Native32(index + kBackfillAt);
    return true;
  }
  return false;
}

struct WalHeader {
  std::uint32_t page_size = 0;
  std::uint32_t checkpoint_sequence = 0;
  std::uint64_t salts = 0;
};

std::optional<WalHeader> ReadWalHeader(int fd) {
  unsigned char header[kWalHeaderSize];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if ((BigEndian32(header) & ~1u) != kWalMagic || BigEndian32(header + 4) != kWalVersion) return std::nullopt;
  return WalHeader{BigEndian32(header + 8), BigEndian32(header + 12), Salts(header + 16)};
}

off_t FrameOffset(const WalMark& mark, std::uint32_t frame) {
  return static_cast<off_t>(kWalHeaderSize) +
         static_cast<off_t>(frame - 1) * static_cast<off_t>(kFrameHeaderSize + mark.page_size);
}

bool InWalMode(const std::string& library) {
  Result<LibraryFile> file = LibraryFile::Open(library);
  unsigned char versions[2];
  // Bytes 18 and 19, the file format's write and read versions: 2 is WAL.
  return file && ::pread(file->fd(), versions, sizeof versions, 18) == 2 && versions[0] == 2 &&
         versions[1] == 2;
}

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Result<Statement> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  Statement owned(stmt);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return owned;
}

Result<std::int64_t> Single(sqlite3* db, const char* sql) {
  ASSIGN_OR_RETURN(Statement stmt, Prepare(db, sql));
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return SqliteError(db, rc);
  return sqlite3_column_int64(stmt.get(), 0);
}

Result<HighlightPages> ListPages(sqlite3* db) {
  ASSIGN_OR_RETURN(std::int64_t auto_vacuum, Single(db, "PRAGMA auto_vacuum"));
  if (auto_vacuum != 0) return Error(ErrorCode::kInvalidArgument, "the library keeps pointer-map pages");
  ASSIGN_OR_RETURN(std::int64_t page_count, Single(db, "PRAGMA page_count"));
  ASSIGN_OR_RETURN(Statement names, Prepare(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') "
                                                "AND tbl_name = 'Bookmark' COLLATE NOCASE"));
  ASSIGN_OR_RETURN(Statement pages, Prepare(db, "SELECT pageno FROM dbstat WHERE name = ?"));
  std::vector<bool> held(static_cast<std::size_t>(page_count) + 1);
  bool table = false;
  for (;;) {
    int rc = sqlite3_step(names.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db, rc);
    table = true;
    sqlite3_reset(pages.get());
    sqlite3_bind_value(pages.get(), 1, sqlite3_column_value(names.get(), 0));
    while ((rc = sqlite3_step(pages.get())) == SQLITE_ROW) {
      const std::int64_t page = sqlite3_column_int64(pages.get(), 0);
      if (page < 1 || page > page_count) return Error(ErrorCode::kCorruption, "a page past the file's end");
      held[static_cast<std::size_t>(page)] = true;
    }
    if (rc != SQLITE_DONE) return SqliteError(db, rc);
  }
  if (!table) return Error(ErrorCode::kNotFound, "no Bookmark table");
  return HighlightPages(std::move(held), static_cast<std::uint32_t>(page_count));
}

}  // namespace

std::optional<WalMark> MarkWal(const std::string& library) {
  WalMark mark;
  struct stat st {};
  if (::stat(library.c_str(), &st) != 0) return std::nullopt;
  mark.main_device = static_cast<std::uint64_t>(st.st_dev);
  mark.main_inode = static_cast<std::uint64_t>(st.st_ino);
  mark.main_size = static_cast<std::int64_t>(st.st_size);
  mark.main_modify_ns = st.st_mtim.tv_sec * std::int64_t{1'000'000'000} + st.st_mtim.tv_nsec;
  if (!InWalMode(library)) return std::nullopt;
  if (!ReadWalIndex(library + "-shm", mark)) return std::nullopt;

  UniqueFd wal(::open((library + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (wal.get() < 0 || ::fstat(wal.get(), &st) != 0) return std::nullopt;
  std::optional<WalHeader> header = ReadWalHeader(wal.get());
  // The -shm of another generation than the -wal's header: a restart under
  // way, or an index that no longer describes this file.
  if (!header || header->salts != mark.salts || header->page_size < 512) return std::nullopt;
  mark.wal_inode = static_cast<std::uint64_t>(st.st_ino);
  mark.page_size = header->page_size;
  mark.checkpoint_sequence = header->checkpoint_sequence;
  if (mark.max_frame > 0 && st.st_size < FrameOffset(mark, mark.max_frame + 1)) return std::nullopt;
  return mark;
}

Result<HighlightPages> ListHighlightPages(Database& db) {
  if (db.handle() == nullptr) return Error(ErrorCode::kInvalidArgument, "list highlight pages: no read under way");
  Result<HighlightPages> pages = ListPages(db.handle());
  if (!pages) return Error::Wrap("list highlight pages", std::move(pages).error());
  return pages;
}

bool HighlightsMayHaveChanged(const std::string& library, const WalMark& since, const WalMark& now,
                              const HighlightPages& pages) {
  // A checkpoint, a restart or another file: what was committed before may
  // now be read from elsewhere, and the frames no longer tell it.
  if (since.main_device != now.main_device || since.main_inode != now.main_inode ||
      since.main_size != now.main_size || since.main_modify_ns != now.main_modify_ns ||
      since.wal_inode != now.wal_inode || since.page_size != now.page_size ||
      since.checkpoint_sequence != now.checkpoint_sequence || since.salts != now.salts ||
      since.backfilled != now.backfilled || now.max_frame < since.max_frame || pages.page_count() == 0) {
    return true;
  }
  if (now.max_frame == since.max_frame) return false;

  UniqueFd wal(::open((library + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (wal.get() < 0) return true;
  unsigned char frame[kFrameHeaderSize];
  for (std::uint32_t i = since.max_frame + 1; i <= now.max_frame; ++i) {
    if (::pread(wal.get(), frame, sizeof frame, FrameOffset(since, i)) != static_cast<ssize_t>(sizeof frame)) {
      return true;
    }
    if (Salts(frame + 8) != since.salts) return true;
    const std::uint32_t page = BigEndian32(frame);
    if (page <= 1 || page > pages.page_count() || pages.Holds(page)) return true;
  }
  // A restart rewrites the header before any frame: the same header now
  // means every frame read above belonged to the marked generation.
  std::optional<WalHeader> header = ReadWalHeader(wal.get());
  return !header || header->salts != since.salts || header->checkpoint_sequence != since.checkpoint_sequence;
}

}  // namespace bindle::kobo
