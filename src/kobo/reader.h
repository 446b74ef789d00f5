// The daemon's only contact with the e-reader's library: a snapshot of one
// committed state of its SQLite database, and the books and highlights
// queries run on that snapshot. The e-reader's own files are only ever read.
// Not thread-safe: one sync pass uses one Database at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bindle::kobo {

// One listed book. Every member is text; a missing value is empty.
struct Book {
  std::string id{};  // content id: the sync record's key and QueryHighlights' argument
  std::string title{};  // when stored empty: a file:// content id's file name, e.g. "My Novel"
  std::string author{};  // attribution as stored; may name several people
  std::string publisher{};
  std::string isbn{};      // empty unless it starts with a digit and is 10..13 long
  std::string last_read{};  // "YYYY-MM-DD hh:mm:ss", or empty when never read
  std::string source{};    // "Store", "Import", "Preview" or "Other"
};

// One visible highlight of a book.
struct Highlight {
  std::string text{};         // never empty
  std::int32_t color = 0;   // the e-reader's colour code; MapColor names it; -1 when NULL
  std::string date_created{};  // as stored, e.g. "2024-06-01T18:22:33.123"; empty when NULL
  std::string annotation{};   // the user's note, or empty
};

// An open SQLite connection to the snapshot; closes on destruction. Move-only.
class Database {
 public:
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }

 private:
  friend Result<Database> OpenDatabase(const std::string& snapshot);
  friend Result<std::vector<Highlight>> QueryHighlights(Database& db, std::string_view content_id);
  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
  // Whether the Bookmark table was checked for its Color column; once per
  // connection is enough.
  bool color_column_checked_ = false;
  // The highlights query, compiled on first use and rebound for each book:
  // a pass runs it once per book, and compiling it each time cost more than
  // running it on a small library.
  sqlite3_stmt* highlights_ = nullptr;
};

// What the file system says of a file's contents: equal stamps taken at two
// moments mean nothing wrote to, replaced or resized the file in between. A
// missing file stamps as all zeros.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t change_seconds = 0;
  std::int64_t change_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// The snapshot's two files: the database and its write-ahead log.
struct SnapshotStamp {
  FileStamp main{};
  FileStamp wal{};
  bool operator==(const SnapshotStamp&) const = default;
};

struct CopyOutcome {
  // The snapshot's files already held exactly the bytes copied: nothing was
  // written, so they hold the same committed state as before.
  bool unchanged = false;
  // The snapshot's files as the copy found them, before writing anything.
  SnapshotStamp found{};
};

// How long a copy keeps trying while the library is busy: a writer holds it,
// or it was opened while being copied. Each try after a pause twice as long
// as the one before.
struct CopyLimits {
  int attempts = 5;
  std::chrono::milliseconds first_pause{25};
  std::chrono::milliseconds time{2000};
};

// Makes `snapshot` (created 0666 less umask) and `snapshot`-wal hold one
// committed state of the database `source` that the e-reader's software may
// be writing meanwhile: a byte copy of its main file and of its -wal, taken
// while a read transaction (or SQLite's shared lock) holds that state still.
// Uncommitted data is never copied. The files are streamed and compared
// block by block with the old copy, rewriting only what differs. Creates no
// file beside `source` and keeps none of its files open afterwards. A missing
// or unreadable source leaves the snapshot untouched; a busy one fails after
// `limits`. A symbolic link or anything but a regular file at the snapshot's
// paths is refused; its stale -shm and -journal are removed.
Result<CopyOutcome> CopyDatabase(const std::string& source, const std::string& snapshot, const CopyLimits& limits = {});

// The snapshot's files' stamps now; call it with no connection open on them.
SnapshotStamp StampSnapshot(const std::string& snapshot);

// Opens the snapshot read-write with the driver's defaults, apart from a page
// cache capped at 1 MiB (a pass reads most pages once, so a larger cache buys
// no speed, and memory stays flat whatever the library's size) and no
// checkpoint on close: the snapshot's files keep the bytes CopyDatabase
// wrote, so the next copy can tell whether anything changed. Does not read
// the file: a snapshot that is not a database fails in QueryBooks.
Result<Database> OpenDatabase(const std::string& snapshot);

// The books that have at least one visible highlight (Hidden 'false' or 0),
// most recently read first. A book stored without a title is named by its
// file when its content id is a file:// URL.
Result<std::vector<Book>> QueryBooks(Database& db);

// The visible highlights of one book, in reading order. An unknown id gives an
// empty list. A NULL colour or creation date costs only that field; any other
// unreadable value fails the call.
// On a snapshot whose Bookmark table has no Color column (older firmware) the
// column is first added to the snapshot, so those highlights read as "default".
Result<std::vector<Highlight>> QueryHighlights(Database& db, std::string_view content_id);

// The service's colour name for an e-reader colour code: 0 "yellow",
// 1 "pink", 2 "blue", 3 "purple", anything else "default".
std::string MapColor(std::int32_t color);

}  // namespace bindle::kobo
