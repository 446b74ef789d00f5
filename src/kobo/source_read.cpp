#include "kobo/source_read.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>

namespace bindle::kobo {
namespace {

// SQLite's lock bytes (os.h): far beyond any page a library uses.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int rc;
  do {
    rc = ::fcntl(fd, F_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

bool IsBusyCode(int rc) {
  int primary = rc & 0xff;
  // READONLY_ROLLBACK: a rollback journal that a writer has not finished
  // with, which a read-only connection cannot replay; PROTOCOL: WAL locks
  // that kept changing under the reader.
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL ||
         rc == SQLITE_READONLY_ROLLBACK;
}

Result<bool> LockShared(int fd) {
  // The pending byte first, as SQLite does: a writer waiting for EXCLUSIVE
  // holds it, and new readers must not starve that writer.
  int err = SetLock(fd, F_RDLCK, kPendingByte, 1);
  if (err == EACCES || err == EAGAIN) return false;
  if (err != 0) return ErrnoError("lock", err);
  err = SetLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
  SetLock(fd, F_UNLCK, kPendingByte, 1);
  if (err == EACCES || err == EAGAIN) return false;
  if (err != 0) return ErrnoError("lock", err);
  return true;
}

void UnlockShared(int fd) { SetLock(fd, F_UNLCK, kPendingByte, 2 + kSharedSize); }

bool ReservedHeldElsewhere(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kPendingByte + 1;
  lock.l_len = 1;
  // F_GETLK reports only other processes' locks, which is what is asked.
  if (::fcntl(fd, F_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

}  // namespace bindle::kobo
