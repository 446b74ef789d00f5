// The daemon's only contact with the e-reader's library: the books and
// highlights queries, run in place on its live SQLite database inside a read
// that holds one committed state. The e-reader's own files are only ever read.
// Not thread-safe: one sync pass uses one Database at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "kobo/file_table.h"
#include "kobo/hand_lock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bindle::kobo {

// One listed book. Every member but the print is text; a missing value is
// empty.
struct Book {
  std::string id{};  // content id: the sync record's key and QueryHighlights' argument
  std::string title{};  // when stored empty: a file:// content id's file name, e.g. "My Novel"
  std::string author{};  // attribution as stored; may name several people
  std::string publisher{};
  std::string isbn{};      // empty unless it starts with a digit and is 10..13 long
  std::string last_read{};  // "YYYY-MM-DD hh:mm:ss", or empty when never read
  std::string source{};    // "Store", "Import", "Preview" or "Other"
  // The print (kobo/row_values.h) of the row's values in kBookColumns
  // (kobo/queries.h), which the members above are made of: a row that shows
  // the same print later gives the same book.
  std::optional<std::uint64_t> row_print{};
};

// One visible highlight of a book.
struct Highlight {
  std::string text{};         // never empty
  std::int32_t color = 0;   // the e-reader's colour code; MapColor names it; -1 when NULL
  std::string date_created{};  // as stored, e.g. "2024-06-01T18:22:33.123"; empty when NULL
  std::string annotation{};   // the user's note, or empty
};

// How long beginning a read keeps trying while the library is busy: a
// writer holds it, or someone opened it while it was read without SQLite's
// help. Each try after a pause twice as long as the one before.
struct ReadLimits {
  int attempts = 5;
  std::chrono::milliseconds first_pause{25};
  std::chrono::milliseconds time{2000};
};

// A read-only view of the e-reader's live library, read in place. Between
// BeginRead and EndRead it holds one committed state still; outside them it
// keeps no descriptor on the library's folder. Nothing is ever written to
// the library or created beside it. Owned and used by one thread; only
// Interrupt may be called from any other.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Holds one committed state: a read transaction through SQLite (the library
  // in WAL mode with its -wal and -shm present, or in rollback mode), or
  // SQLite's SHARED lock taken by hand over an immutable connection (nobody
  // has the library open). Busy tries again within `limits`, then fails with
  // "<path>: database is locked (gave up after N attempts)". A -wal with
  // frames but no -shm, or a hot -journal, fails at once and names it: only
  // the e-reader's software can put either right, and nothing here waits on
  // a lock.
  Status BeginRead(const ReadLimits& limits = {});
  // Ends the read and closes every descriptor on the library. An error means
  // the read did not stand (someone opened the library while it was read by
  // hand): what was read since BeginRead must be read again.
  Status EndRead();
  bool reading() const { return connection_.has_value(); }
  // How long the current read has held its state.
  std::chrono::steady_clock::duration held() const;
  // Makes a running query fail at once ("interrupted"). Any thread.
  void Interrupt() EXCLUDES(mu_);

  sqlite3* handle() const { return connection_ ? connection_->get() : nullptr; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Database>> OpenDatabase(const std::string& library, const base::Clock& clock);
  friend Result<std::vector<Highlight>> QueryHighlights(Database& db, std::string_view content_id);
  Database(std::string path, const base::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Result<bool> TryBegin();
  Error UnreadableWal() const;
  Error HotJournal() const;
  void Close();

  const std::string path_;
  const base::Clock& clock_;
  // SQLite's SHARED lock taken by hand, held while a read begins and, for a
  // read by hand, until it ends.
  std::optional<HandLock> lock_;
  std::optional<LibraryConnection> connection_;
  bool by_hand_ = false;
  std::chrono::steady_clock::time_point began_{};
  Mutex mu_;
  // The connection as other threads may see it: set after opening, cleared
  // before closing.
  sqlite3* interruptible_ GUARDED_BY(mu_) = nullptr;
  // Whether the Bookmark table has its Color column; checked once per read.
  int color_column_ = -1;
  // The highlights query, compiled once per read and rebound for each book.
  sqlite3_stmt* highlights_ = nullptr;
};

// Checks that the library at `library` can be opened read-only, and makes the
// reader that BeginRead uses. Reads nothing: a file that is no database fails
// in the queries. `clock` times the busy retries and the hold; it must
// outlive the reader.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& library, const base::Clock& clock);

// The books that have at least one visible highlight (Hidden 'false' or 0),
// most recently read first. A book stored without a title is named by its
// file when its content id is a file:// URL.
Result<std::vector<Book>> QueryBooks(Database& db);

// The books QueryBooks lists, had exactly `highlighted` (in byte order) been
// the content ids with a visible highlight: their rows of content only.
Result<std::vector<Book>> QueryBooksOf(Database& db, const std::vector<std::string>& highlighted);

// The visible highlights of one book, in reading order. An unknown id gives an
// empty list. A NULL colour or creation date costs only that field; any other
// unreadable value fails the call.
// A library whose Bookmark table has no Color column (older firmware) gives
// every highlight the code -1, "default".
Result<std::vector<Highlight>> QueryHighlights(Database& db, std::string_view content_id);

// Calls `visit(content_id, date_created)` for each visible highlight, in one
// walk over the Bookmark table (the date read as QueryHighlights reads it;
// empty when NULL). Reads no highlight text into memory.
Status ForEachHighlightDate(Database& db,
                            const std::function<void(std::string_view content_id, std::string_view date)>& visit);

// The service's colour name for an e-reader colour code: 0 "yellow",
// 1 "pink", 2 "blue", 3 "purple", anything else "default".
std::string MapColor(std::int32_t color);

}  // namespace bindle::kobo
