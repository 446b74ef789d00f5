// Reading the e-reader's live library in place.
//
// The e-reader's software keeps the database open in WAL mode and commits
// while a pass reads it, and in rollback-journal mode a writer's open
// transaction may have spilled into the main file. Every read therefore
// holds one committed state still, and nothing of the library's folder is
// kept open once it ends:
//
// - WAL mode, -wal and -shm present (the e-reader's software has the library
//   open): a read transaction through a read-only SQLite connection. Its read
//   mark holds the state it began with, and only committed frames up to that
//   mark are read. The connection never checkpoints (it is read-only), so it
//   writes nothing but its read mark in the -shm, as every SQLite reader does.
// - Rollback mode: SQLite's SHARED lock, held by the read transaction; no
//   writer can commit or spill into the main file meanwhile, and a journal
//   left hot by a crashed writer fails the read, named, instead of being read.
// - WAL mode with no -wal (or an empty one) and no -shm (no SQLite connection
//   has it open), or a file that is no database: a read-only SQLite
//   connection would create the missing side files, as root, and leave them
//   behind. The connection is opened with `immutable=1` instead, which makes
//   SQLite take no lock and look for no side file, and the SHARED lock is
//   taken by hand for it. That lock is what `immutable` skips, and it is
//   enough here: any connection that starts must create the missing side
//   files before it reads or writes a page, and none can delete them while the
//   lock is held (deleting needs EXCLUSIVE), so if the same side files exist
//   once the read is over, nobody wrote the main file meanwhile; if one
//   appeared, EndRead says so and the caller reads again.
//
// The hand-taken lock is also held while a SQLite read begins, so that the
// side files checked just before cannot vanish under it (the last
// connection's close would delete them, and a read-only connection would then
// create them again). POSIX locks belong to the process, so every descriptor
// and connection on the library goes through the file table (file_table.h),
// which closes none of them while a lock is held.
//
// Two states are not read at all, as SQLite itself would change the library
// first and this reader writes nothing: a -wal with frames but no -shm (only
// a connection that builds the index may read them) and a hot -journal (only
// a writer may roll it back). Nobody holds a lock then; the e-reader's
// software puts both right when it opens the library.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "kobo/reader.h"
#include "kobo/source_read.h"

namespace bindle::kobo {
namespace {

// The page cache's ceiling in KiB (SQLite reads a negative cache_size as
// KiB): a pass reads most pages once, so a larger cache buys no speed, and
// memory stays flat whatever the library's size.
constexpr const char kCacheSizePragma[] = "PRAGMA cache_size=-1024";

}  // namespace

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& library, const base::Clock& clock) {
  // Opening read-only reads and creates nothing; BeginRead opens anew.
  RETURN_IF_ERROR(LibraryConnection::Open(library, /*immutable=*/false));
  return std::unique_ptr<Database>(new Database(library, clock));
}

Database::~Database() { Close(); }

void Database::Close() {
  {
    MutexLock lock(mu_);
    interruptible_ = nullptr;
  }
  sqlite3_finalize(std::exchange(highlights_, nullptr));
  connection_.reset();
  lock_.reset();
  by_hand_ = false;
  color_column_ = -1;
}

void Database::Interrupt() {
  MutexLock lock(mu_);
  if (interruptible_ != nullptr) sqlite3_interrupt(interruptible_);
}

std::chrono::steady_clock::duration Database::held() const {
  return reading() ? clock_.Steady() - began_ : std::chrono::steady_clock::duration::zero();
}

Result<bool> Database::TryBegin() {
  ASSIGN_OR_RETURN(std::optional<HandLock> taken, HandLock::Take(path_));
  if (!taken) return false;
  lock_.emplace(std::move(*taken));

  unsigned char header[100] = {};
  ssize_t got = ::pread(lock_->fd(), header, sizeof header, 0);
  if (got < 0) return ErrnoError("read " + path_, errno);
  const SideFiles& side = lock_->seen();
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  const bool database = got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  // Bytes 18 and 19, the file format's write and read versions: 1 rollback, 2 WAL.
  const bool rollback = database && header[18] == 1 && header[19] == 1;
  const bool wal_in_use = database && side.wal != SideFile::kAbsent && side.shm != SideFile::kAbsent;

  if (!wal_in_use && !(rollback && side.wal == SideFile::kAbsent)) {
    // Frames in a -wal whose index is gone would be skipped by an immutable
    // read, and a read through SQLite would build the index beside the
    // library.
    if (side.wal == SideFile::kPresent) return UnreadableWal();
    // An immutable read would take a half-written main file for the library.
    if (lock_->HotJournal()) return HotJournal();
    by_hand_ = true;
  }
  ASSIGN_OR_RETURN(connection_, LibraryConnection::Open(path_, by_hand_));
  sqlite3* db = connection_->get();
  if (!by_hand_) {
    // The deferred BEGIN takes no lock; reading the schema cookie starts the
    // read transaction, which lasts until EndRead.
    if (sqlite3_exec(db, "BEGIN; PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      int rc = sqlite3_extended_errcode(db);
      if (rc == SQLITE_READONLY_ROLLBACK) return HotJournal();
      if (IsBusyCode(rc)) return false;
      return Error(ErrorCode::kIo, "read " + path_ + ": " + sqlite3_errmsg(db));
    }
    // SQLite's own lock now holds the state. The hand-taken one goes, but
    // the file table leaves its bytes locked while the connection is open:
    // one process's locks merge, and they are SQLite's lock too.
    lock_.reset();
  }
  // Set inside the read: the pragma reads the schema, and on a connection
  // that has not begun one it would open the -wal and -shm, creating them.
  // On a file that is no database it fails, which the queries report.
  sqlite3_exec(db, kCacheSizePragma, nullptr, nullptr, nullptr);
  MutexLock lock(mu_);
  interruptible_ = db;
  return true;
}

Error Database::UnreadableWal() const {
  return Error(ErrorCode::kBusy, path_ + "-wal holds changes but no -shm is beside it (nobody has the library open): "
                                         "they are read once the e-reader's software opens the library");
}

Error Database::HotJournal() const {
  return Error(ErrorCode::kBusy, path_ + "-journal holds a write left unfinished: the library is read once the "
                                         "e-reader's software has rolled it back");
}

Status Database::BeginRead(const ReadLimits& limits) {
  Close();
  const base::Clock::SteadyTime deadline = clock_.Steady() + limits.time;
  std::chrono::milliseconds pause = limits.first_pause;
  for (int attempt = 1;; ++attempt) {
    Result<bool> began = TryBegin();
    if (began && *began) {
      began_ = clock_.Steady();
      return OkStatus();
    }
    Close();
    if (!began) return std::move(began).error();
    if (attempt >= limits.attempts || clock_.Steady() + pause > deadline) {
      return Error(ErrorCode::kBusy, path_ + ": database is locked (gave up after " + std::to_string(attempt) +
                                       " attempts)");
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

Status Database::EndRead() {
  // Checked before the lock goes: while it is held, side files can appear
  // but never vanish.
  const bool stood = !by_hand_ || (lock_ && lock_->SideFilesUnchanged());
  Close();
  if (!stood) return Error(ErrorCode::kBusy, path_ + ": the library was opened while it was read");
  return OkStatus();
}

}  // namespace bindle::kobo
