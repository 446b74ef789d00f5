/*
 * Reads SQLite result columns strictly by storage class and turns SQLite result codes into the
 * program's errors. Both column readers switch on the stored type first, so a NULL or an
 * unsuitable type becomes an error naming the column instead of SQLite's silent conversion to 0 or
 * an empty value. Text and blob bytes are borrowed from the statement and copied or parsed before
 * it moves on.
 */
#include "kobo/columns.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace bindle::kobo {
namespace {

// The view points into SQLite's memory and lasts only until the statement is stepped, reset or
// finalized, or the column is converted.
std::string_view ColumnBytes(sqlite3_stmt* stmt, int column, int type) {
  // Ask for the pointer first, then the size: the size of the form asked for.
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, column)
                                         : static_cast<const void*>(sqlite3_column_text(stmt, column));
  int size = sqlite3_column_bytes(stmt, column);
  // SQLite gives a null pointer for a zero-length BLOB, so that case reads as empty, not as an
  // error.
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

Error Unreadable(sqlite3_stmt* stmt, int column, std::string_view why) {
  const char* name = sqlite3_column_name(stmt, column);
  return Error(ErrorCode::kCorruption,
               fmt::format("column \"{}\": {}", name != nullptr ? name : "?", why));
}

// Accepts one optional sign and then digits only: "+7" and "007" parse, while "", "-", " 7" and
// "7.0" do not.
std::optional<std::int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // The bound is 2147483648, one above the maximum, so that "-2147483648" gets through. Testing
    // after each digit also keeps the 64-bit magnitude from overflowing on long input.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // Without a minus sign, 2147483648 passed the loop but does not fit, and is refused here.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result<std::string> ColumnText(sqlite3_stmt* stmt, int column) {
  switch (int type = sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      char buffer[32];
      // Without a precision, to_chars writes the shortest digits that read back as the same
      // double, whatever the locale; 32 bytes hold any such result.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_double(stmt, column));
      if (ec != std::errc()) return Unreadable(stmt, column, "REAL value has no text form");
      return std::string(buffer, end);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return std::string(ColumnBytes(stmt, column, type));
    default:
      return Unreadable(stmt, column, "NULL cannot be read as text");
  }
}

Result<std::int32_t> ColumnInt32(sqlite3_stmt* stmt, int column) {
  switch (int type = sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      std::int64_t value = sqlite3_column_int64(stmt, column);
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return Unreadable(stmt, column, fmt::format("{} is out of the 32-bit range", value));
      }
      return static_cast<std::int32_t>(value);
    }
    case SQLITE_TEXT: {
      std::string_view text = ColumnBytes(stmt, column, type);
      if (auto value = ParseInt32(text)) return *value;
      return Unreadable(stmt, column, fmt::format("text \"{}\" is not a 32-bit integer", text));
    }
    case SQLITE_FLOAT:
      return Unreadable(stmt, column, "a REAL cannot be read as an integer");
    case SQLITE_BLOB:
      return Unreadable(stmt, column, "a BLOB cannot be read as an integer");
    default:
      return Unreadable(stmt, column, "NULL cannot be read as an integer");
  }
}

Error SqliteError(sqlite3* db, int rc) {
  ErrorCode code = ErrorCode::kUnknown;
  // Extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      code = ErrorCode::kCorruption;
      break;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
      code = ErrorCode::kIo;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = ErrorCode::kBusy;
      break;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      code = ErrorCode::kPermissionDenied;
      break;
    default:
      break;
  }
  // The connection's message describes its latest failed call, so call this before using the
  // connection again. With no connection, the text comes from the code alone.
  return Error(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace bindle::kobo
