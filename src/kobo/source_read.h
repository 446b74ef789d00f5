// Holding one committed state of the e-reader's live database still while
// it is read: SQLite's own shared lock on the main file, taken by hand.
#pragma once

#include "base/result.h"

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

// Whether another process holds SQLite's RESERVED lock on the database file
// open as `fd`: a rollback-mode writer that is still writing its journal.
bool ReservedHeldElsewhere(int fd);

// Whether an SQLite result code (extended codes on) means "busy: try again
// later": a writer holds the library, a rollback journal that a writer has
// not finished with (which a read-only connection cannot replay), or WAL
// locks that kept changing under the reader.
bool IsBusyCode(int rc);

}  // namespace bindle::kobo
