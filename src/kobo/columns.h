// Reading one column of the current result row by its storage class.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace bindle::kobo {

// TEXT as stored, INTEGER in decimal, REAL in its shortest decimal form, BLOB
// bytes unchanged. NULL cannot be read.
Result<std::string> ColumnText(sqlite3_stmt* stmt, int column);

// An INTEGER within the signed 32-bit range, or a TEXT holding such a decimal
// integer (optionally signed). Anything else, NULL included, cannot be read.
Result<std::int32_t> ColumnInt32(sqlite3_stmt* stmt, int column);

// The database layer's description of the connection's last error.
Error SqliteError(sqlite3* db, int rc);

}  // namespace bindle::kobo
