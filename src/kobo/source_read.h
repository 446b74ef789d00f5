// Holding one committed state of the e-reader's live database still while
// its files are copied: SQLite's own shared lock on the main file, and a
// read transaction through a read-only SQLite connection.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct sqlite3;

namespace bindle::kobo {

// Takes the SHARED lock on the database file open as `fd` the way SQLite's
// readers take it (a read lock on the pending byte, then on the shared range),
// so that SQLite in other processes honours it: no writer can take the
// EXCLUSIVE lock while it is held, so no rollback-mode writer writes the main
// file and no WAL-mode connection checkpoints on close or deletes its -wal and
// -shm. False when a writer holds or awaits EXCLUSIVE. Released by
// UnlockShared, or by closing any descriptor this process holds on the file.
Result<bool> LockShared(int fd);
void UnlockShared(int fd);

struct SourceCloser {
  void operator()(sqlite3* db) const;
};
using SourceConnection = std::unique_ptr<sqlite3, SourceCloser>;

// Opens `path` read-only and begins a read transaction on it: until the
// connection closes, SQLite keeps the committed state it began with (in WAL
// mode through its read mark in the -shm, in rollback mode through the SHARED
// lock). A null connection without an error means the database is busy (a
// writer holds it, or a WAL change raced the start): try again later.
// In WAL mode SQLite creates a missing -wal or -shm; callers only come here
// when both exist.
Result<SourceConnection> BeginReadTransaction(const std::string& path);

}  // namespace bindle::kobo
