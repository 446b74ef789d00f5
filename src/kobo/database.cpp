#include <sqlite3.h>

#include <utility>

#include "kobo/reader.h"

namespace bindle::kobo {

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      color_column_checked_(other.color_column_checked_) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    color_column_checked_ = other.color_column_checked_;
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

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
  return Database(db);
}

}  // namespace bindle::kobo
