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
//   left hot by a crashed writer fails the read as busy instead of being read.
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
// create them again). POSIX locks belong to the process: closing any
// descriptor on the file drops them all, so the lock's own descriptor is
// closed only after the connection.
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

enum class SideFile { kAbsent, kEmpty, kPresent };

SideFile Probe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SideFile::kAbsent;
  return st.st_size == 0 ? SideFile::kEmpty : SideFile::kPresent;
}

// `path` as a URI's path: SQLite decodes %HH escapes there and ends the path
// at '?' or '#'.
std::string UriPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error OpenError(const std::string& path, sqlite3* db, int rc) {
  return Error(ErrorCode::kIo, "open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

Result<sqlite3*> Connect(const std::string& path, bool immutable) {
  sqlite3* db = nullptr;
  const std::string name = immutable ? UriPath(path) + "?immutable=1" : path;
  int flags = SQLITE_OPEN_READONLY | (immutable ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = OpenError(path, db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

}  // namespace

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& library, const base::Clock& clock) {
  ASSIGN_OR_RETURN(sqlite3 * db, Connect(library, /*immutable=*/false));
  // Opening read-only reads and creates nothing; BeginRead opens anew.
  sqlite3_close_v2(db);
  return std::unique_ptr<Database>(new Database(library, clock));
}

Database::~Database() { Close(); }

void Database::Close() {
  {
    MutexLock lock(mu_);
    interruptible_ = nullptr;
  }
  sqlite3_finalize(std::exchange(highlights_, nullptr));
  sqlite3_close_v2(std::exchange(db_, nullptr));
  if (lock_fd_ >= 0) {
    UnlockShared(lock_fd_);
    ::close(std::exchange(lock_fd_, -1));
  }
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
  lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd_ < 0) return ErrnoError("open " + path_, errno);
  ASSIGN_OR_RETURN(bool locked, LockShared(lock_fd_));
  if (!locked) return false;

  unsigned char header[100] = {};
  ssize_t got = ::pread(lock_fd_, header, sizeof header, 0);
  if (got < 0) return ErrnoError("read " + path_, errno);
  const SideFile wal = Probe(path_ + "-wal");
  const SideFile shm = Probe(path_ + "-shm");
  had_wal_ = wal != SideFile::kAbsent;
  had_shm_ = shm != SideFile::kAbsent;
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  const bool database = got == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  // Bytes 18 and 19, the file format's write and read versions: 1 rollback, 2 WAL.
  const bool rollback = database && header[18] == 1 && header[19] == 1;
  const bool wal_in_use = database && wal != SideFile::kAbsent && shm != SideFile::kAbsent;

  if (!wal_in_use && !(rollback && wal == SideFile::kAbsent)) {
    // Frames in a -wal whose index is gone would be skipped by an immutable
    // read, and a read through SQLite would build the index beside the
    // library: wait for the e-reader's software to open (or close) it.
    if (wal == SideFile::kPresent) return false;
    by_hand_ = true;
  }
  ASSIGN_OR_RETURN(db_, Connect(path_, by_hand_));
  if (!by_hand_) {
    // The deferred BEGIN takes no lock; reading the schema cookie starts the
    // read transaction, which lasts until EndRead.
    if (sqlite3_exec(db_, "BEGIN; PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      int rc = sqlite3_extended_errcode(db_);
      if (IsBusyCode(rc)) return false;
      return Error(ErrorCode::kIo, "read " + path_ + ": " + sqlite3_errmsg(db_));
    }
    // SQLite's own lock now holds the state. The hand-taken one is left
    // alone: POSIX locks of one process merge, and unlocking its range would
    // drop SQLite's SHARED lock with it.
  }
  // Set inside the read: the pragma reads the schema, and on a connection
  // that has not begun one it would open the -wal and -shm, creating them.
  // On a file that is no database it fails, which the queries report.
  sqlite3_exec(db_, kCacheSizePragma, nullptr, nullptr, nullptr);
  MutexLock lock(mu_);
  interruptible_ = db_;
  return true;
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
  const bool by_hand = by_hand_;
  // Checked before the lock goes: while it is held, side files can appear
  // but never vanish.
  const bool stood = !by_hand || (had_wal_ == (Probe(path_ + "-wal") != SideFile::kAbsent) &&
                                  had_shm_ == (Probe(path_ + "-shm") != SideFile::kAbsent));
  Close();
  if (!stood) return Error(ErrorCode::kBusy, path_ + ": the library was opened while it was read");
  return OkStatus();
}

}  // namespace bindle::kobo
