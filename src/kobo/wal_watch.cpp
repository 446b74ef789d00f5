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
// the end of the file, and freeing one, also rewrites page 1 (the freelist,
// the file's size in pages). Page 1 also holds the schema, where each
// b-tree's root page is named; every change to the schema raises the schema
// cookie in page 1's header, and the cookie never comes back to a value it
// had. So a frame of page 1 that keeps the cookie of the answers' first read
// changed no root: from that read on the schema stayed as it was, and the
// answers and the list, both read later, were read under it. Any page past
// the end of the file as it was listed still counts as a change. Libraries
// with pointer-map pages (auto-vacuum) move pages without their old
// parents' knowledge and are not listed at all.
//
// The list comes from a read that began after the mark was taken and may
// hold a later state; the argument runs backwards over the commits between
// the mark and that state as well, so the list of any state in between
// serves.
//
// The same holds for content's indexes: a book row added, removed or given
// another id adds or removes an entry in each of them. A row that only
// changed writes the page that holds it now (a row that moves is written to
// its new page), so the rows on the unwatched pages written name every book
// whose row may differ; a change that SQLite writes into an overflow page
// alone leaves a page whose rows cannot be named, and every book is read
// again.
//
// A mark taken while the -wal held no frame has no generation of its own
// yet: the first frame a writer appends keeps the salts the -shm holds, or,
// in a -wal that never restarted (checkpoint sequence 0), draws new ones.
// Frames are dropped only by a restart, which raises the checkpoint
// sequence and changes the salts, or with the -wal itself, deleted by the
// last connection's close: a new file (another inode) after a checkpoint
// that wrote the main file (another size or modification time).
#include "kobo/wal_watch.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/unique_fd.h"
#include "kobo/columns.h"
#include "kobo/file_table.h"
#include "kobo/leaf_rows.h"
#include "kobo/queries.h"

namespace bindle::kobo {
namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit names the checksums' byte order
constexpr std::uint32_t kWalVersion = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
// Where the database header, at the start of page 1, keeps the schema cookie.
constexpr std::size_t kSchemaCookieAt = 40;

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

// The library's page size, from its header, when the file is in WAL mode
// (bytes 18 and 19, the format's write and read versions, both 2).
std::optional<std::uint32_t> WalModePageSize(const std::string& library) {
  Result<LibraryFile> file = LibraryFile::Open(library);
  unsigned char header[4];
  if (!file || ::pread(file->fd(), header, sizeof header, 16) != sizeof header || header[2] != 2 ||
      header[3] != 2) {
    return std::nullopt;
  }
  // Stored big-endian; 1 stands for 65536.
  const std::uint32_t size = (std::uint32_t{header[0]} << 8) | header[1];
  return size == 1 ? 65536 : size;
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

// Whether a written page of content names the books whose rows it holds
// (WatchedPages::rows_readable).
Result<bool> RowsReadable(sqlite3* db) {
  ASSIGN_OR_RETURN(Statement encoding, Prepare(db, "PRAGMA encoding"));
  if (sqlite3_step(encoding.get()) != SQLITE_ROW) return SqliteError(db, sqlite3_errcode(db));
  const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0));
  if (name == nullptr || std::strcmp(name, "UTF-8") != 0) return false;
  // A table without rowids keeps its rows in index pages, which no page
  // reading here takes for rows.
  sqlite3_stmt* rowid = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT rowid FROM content LIMIT 0", -1, &rowid, nullptr);
  sqlite3_finalize(rowid);
  if (rc != SQLITE_OK) return false;
  ASSIGN_OR_RETURN(std::int64_t id_first,
                   Single(db, "SELECT count(*) FROM pragma_table_info('content') "
                              "WHERE cid = 0 AND name = 'ContentID' COLLATE NOCASE"));
  ASSIGN_OR_RETURN(std::int64_t id_index,
                   Single(db, "SELECT count(*) FROM pragma_index_list('content') AS l, pragma_index_info(l.name) AS i "
                              "WHERE i.seqno = 0 AND i.name = 'ContentID' COLLATE NOCASE"));
  return id_first == 1 && id_index > 0;
}

// Where each of kBookColumns sits in content's records (WatchedPages::
// book_columns): its place among the table's columns, unless the table has
// hidden or generated columns, which shift that order or are not stored.
Result<std::vector<std::uint32_t>> BookColumns(sqlite3* db) {
  ASSIGN_OR_RETURN(Statement columns, Prepare(db, "SELECT cid, name, hidden FROM pragma_table_xinfo('content')"));
  std::vector<std::uint32_t> places(kBookColumns.size());
  std::vector<bool> seen(kBookColumns.size());
  int rc;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    if (sqlite3_column_int64(columns.get(), 2) != 0) return std::vector<std::uint32_t>();
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
    for (std::size_t i = 0; i < kBookColumns.size(); ++i) {
      const std::string_view column = kBookColumns[i];
      if (name != nullptr && std::strlen(name) == column.size() &&
          sqlite3_strnicmp(name, column.data(), static_cast<int>(column.size())) == 0) {
        places[i] = static_cast<std::uint32_t>(sqlite3_column_int64(columns.get(), 0));
        seen[i] = true;
      }
    }
  }
  if (rc != SQLITE_DONE) return SqliteError(db, rc);
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::vector<std::uint32_t>();
  return places;
}

Result<WatchedPages> ListPages(sqlite3* db) {
  ASSIGN_OR_RETURN(std::int64_t auto_vacuum, Single(db, "PRAGMA auto_vacuum"));
  if (auto_vacuum != 0) return Error(ErrorCode::kInvalidArgument, "the library keeps pointer-map pages");
  ASSIGN_OR_RETURN(std::int64_t page_count, Single(db, "PRAGMA page_count"));
  ASSIGN_OR_RETURN(std::int64_t page_size, Single(db, "PRAGMA page_size"));
  int reserved = -1;  // asks, and changes nothing
  if (int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved); rc != SQLITE_OK) {
    return SqliteError(db, rc);
  }
  ASSIGN_OR_RETURN(std::int64_t content_indexes,
                   Single(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                              "AND tbl_name = 'content' COLLATE NOCASE"));
  if (content_indexes == 0) return Error(ErrorCode::kNotFound, "no index on content");
  ASSIGN_OR_RETURN(bool rows_readable, RowsReadable(db));
  ASSIGN_OR_RETURN(std::vector<std::uint32_t> book_columns, BookColumns(db));
  ASSIGN_OR_RETURN(Statement names, Prepare(db, "SELECT name FROM sqlite_master WHERE (type IN ('table', 'index') "
                                                "AND tbl_name = 'Bookmark' COLLATE NOCASE) OR (type = 'index' "
                                                "AND tbl_name = 'content' COLLATE NOCASE)"));
  ASSIGN_OR_RETURN(Statement pages, Prepare(db, "SELECT pageno FROM dbstat WHERE name = ?"));
  std::vector<bool> held(static_cast<std::size_t>(page_count) + 1);
  bool table = false;
  for (;;) {
    int rc = sqlite3_step(names.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db, rc);
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0));
    if (name != nullptr && sqlite3_stricmp(name, "Bookmark") == 0) table = true;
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
  return WatchedPages(std::move(held), static_cast<std::uint32_t>(page_count),
                      static_cast<std::uint32_t>(page_size - reserved), rows_readable, std::move(book_columns));
}

// Whether every frame committed after `since` is still in the -wal, from
// frame since.max_frame + 1 to now.max_frame, and the main file holds what
// it held: one -wal generation, no checkpoint between.
bool OneGeneration(const WalMark& since, const WalMark& now) {
  if (since.main != now.main || since.wal_inode != now.wal_inode || since.page_size != now.page_size ||
      since.backfilled != now.backfilled || now.max_frame < since.max_frame) {
    return false;
  }
  if (since.max_frame > 0) return since.salts == now.salts && since.checkpoint_sequence == now.checkpoint_sequence;
  // From a -wal without frames (see the top of this file).
  return since.salts == now.salts || (now.max_frame > 0 && now.checkpoint_sequence == 0);
}

}  // namespace

std::optional<WalMark> MarkWal(const std::string& library) {
  WalMark mark;
  struct stat st {};
  if (::stat(library.c_str(), &st) != 0) return std::nullopt;
  mark.main = StampOf(st);
  mark.main.change_ns = 0;
  const std::optional<std::uint32_t> page_size = WalModePageSize(library);
  if (!page_size || *page_size < 512) return std::nullopt;
  if (!ReadWalIndex(library + "-shm", mark)) return std::nullopt;
  // The size the next frames will have; a -wal that holds frames says so
  // itself. A change of page size rewrites page 1, which is never taken
  // for no change.
  mark.page_size = *page_size;

  UniqueFd wal(::open((library + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (wal.get() < 0 || ::fstat(wal.get(), &st) != 0) return std::nullopt;
  mark.wal_inode = static_cast<std::uint64_t>(st.st_ino);
  // No frame yet: whatever header the -wal has is an older generation's.
  if (mark.max_frame == 0) return mark;
  std::optional<WalHeader> header = ReadWalHeader(wal.get());
  // The -shm of another generation than the -wal's header: a restart under
  // way, or an index that no longer describes this file.
  if (!header || header->salts != mark.salts || header->page_size < 512) return std::nullopt;
  mark.page_size = header->page_size;
  mark.checkpoint_sequence = header->checkpoint_sequence;
  if (st.st_size < FrameOffset(mark, mark.max_frame + 1)) return std::nullopt;
  return mark;
}

Result<WatchedPages> ListWatchedPages(Database& db) {
  if (db.handle() == nullptr) return Error(ErrorCode::kInvalidArgument, "list watched pages: no read under way");
  Result<WatchedPages> pages = ListPages(db.handle());
  if (!pages) return Error::Wrap("list watched pages", std::move(pages).error());
  return pages;
}

Result<std::uint32_t> SchemaCookie(Database& db) {
  if (db.handle() == nullptr) return Error(ErrorCode::kInvalidArgument, "schema cookie: no read under way");
  Result<std::int64_t> cookie = Single(db.handle(), "PRAGMA schema_version");
  if (!cookie) return Error::Wrap("schema cookie", std::move(cookie).error());
  return static_cast<std::uint32_t>(*cookie);
}

FrameReport ReadFrames(const std::string& library, const WalMark& since, const WalMark& now,
                       const WatchedPages& pages, std::optional<std::uint32_t> schema_cookie) {
  // A checkpoint, a restart or another file: what was committed before may
  // now be read from elsewhere, and the frames no longer tell it.
  if (!OneGeneration(since, now) || pages.page_count() == 0) return {};
  if (now.max_frame == since.max_frame) return {.watched_written = false, .rows = std::vector<LeafRow>()};

  UniqueFd wal(::open((library + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (wal.get() < 0) return {};
  // Each page written but page 1, with the newest of its frames.
  std::unordered_map<std::uint32_t, std::uint32_t> newest;
  unsigned char frame[kFrameHeaderSize];
  for (std::uint32_t i = since.max_frame + 1; i <= now.max_frame; ++i) {
    if (::pread(wal.get(), frame, sizeof frame, FrameOffset(now, i)) != static_cast<ssize_t>(sizeof frame)) {
      return {};
    }
    if (Salts(frame + 8) != now.salts) return {};
    const std::uint32_t page = BigEndian32(frame);
    if (page == 1) {
      unsigned char cookie[4];
      const off_t at = FrameOffset(now, i) + static_cast<off_t>(kFrameHeaderSize + kSchemaCookieAt);
      if (!schema_cookie || ::pread(wal.get(), cookie, sizeof cookie, at) != static_cast<ssize_t>(sizeof cookie) ||
          BigEndian32(cookie) != *schema_cookie) {
        return {};
      }
      continue;
    }
    if (page == 0 || page > pages.page_count() || pages.Holds(page)) return {};
    newest[page] = i;
  }
  FrameReport report{.watched_written = false, .rows = std::vector<LeafRow>()};
  if (!pages.rows_readable()) report.rows.reset();
  std::vector<unsigned char> image(now.page_size);
  for (const auto& [page, i] : newest) {
    if (!report.rows) break;
    const off_t at = FrameOffset(now, i) + static_cast<off_t>(kFrameHeaderSize);
    if (::pread(wal.get(), image.data(), image.size(), at) != static_cast<ssize_t>(image.size())) return {};
    std::optional<std::vector<LeafRow>> rows = LeafRows(image, pages.usable_size(), pages.book_columns());
    if (!rows) {
      report.rows.reset();
      break;
    }
    for (LeafRow& row : *rows) report.rows->push_back(std::move(row));
  }
  // A restart rewrites the header before any frame: the same header now
  // means every frame read above belonged to the marked generation.
  std::optional<WalHeader> header = ReadWalHeader(wal.get());
  if (!header || header->salts != now.salts || header->checkpoint_sequence != now.checkpoint_sequence) return {};
  return report;
}

}  // namespace bindle::kobo
