#include <sqlite3.h>

#include <utility>

#include "kobo/reader.h"

namespace bindle::kobo {

namespace {

// The page cache's ceiling in KiB (SQLite reads a negative cache_size as KiB).
constexpr const char kCacheSizePragma[] = "PRAGMA cache_size=-1024";

}  // namespace

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      color_column_checked_(other.color_column_checked_),
      highlights_(std::exchange(other.highlights_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(highlights_);
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    color_column_checked_ = other.color_column_checked_;
    highlights_ = std::exchange(other.highlights_, nullptr);
  }
  return *this;
}

Database::~Database() {
  sqlite3_finalize(highlights_);
  sqlite3_close_v2(db_);
}

Result<Database> OpenDatabase(const std::string& snapshot) {
  sqlite3* db = nullptr;
  // The driver's defaults (read-write, create if absent, no URI), except that
  // a symbolic link planted at the snapshot's path is refused.
  int rc = sqlite3_open_v2(snapshot.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Error error(ErrorCode::kIo,
                "open " + snapshot + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return error;
  }
  // Only sets a limit; reads nothing, so it cannot fail on a bad file.
  sqlite3_exec(db, kCacheSizePragma, nullptr, nullptr, nullptr);
  // The last connection to close would otherwise checkpoint the copy's -wal
  // into its main file and delete it: the next copy would find every block
  // changed and the last pass's answers unusable.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return Database(db);
}

}  // namespace bindle::kobo
