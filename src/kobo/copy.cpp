// The snapshot of the e-reader's live library.
//
// The e-reader's software keeps the database open in WAL mode and commits
// while a pass copies it, and in rollback-journal mode a writer's open
// transaction may have spilled into the main file. The snapshot is therefore
// a byte copy of the main file and then of its -wal, both taken while one
// committed state of the source is held still:
//
// - WAL mode, -wal and -shm present (the e-reader's software has the library
//   open): a read transaction through a read-only SQLite connection. Its read
//   mark keeps every checkpoint from backfilling frames past it, so the main
//   file may only gain pages that the -wal holds up to that mark; a reader
//   that reads the main file only (read lock 0) blocks backfilling altogether.
//   A writer may restart the -wal only when no reader uses a mark of 1 or
//   more: then the held state is the main file's own, no checkpoint can
//   change it, and the restarted log's frames apply to it. The -wal is copied
//   after the main file, so the copy holds every frame up to the mark. When the daemon opens the copy,
//   SQLite recovers its -wal, keeping only whole frames whose checksums chain
//   and whose salts match the header, up to the last commit frame: a frame
//   torn by a concurrent append, or left over from before a restart, ends the
//   log there. The copy thus reads as the held state or a later committed one,
//   never a mixture, and never data that was not committed.
// - Rollback mode: SQLite's SHARED lock, held by the read transaction for the
//   length of the main file's copy; no writer can commit or spill into the
//   main file meanwhile, and a journal left hot by a crashed writer fails the
//   read transaction instead of being copied over.
// - WAL mode with no -wal or no -shm (no SQLite connection has it open), or a
//   file that is no database: SQLite would create the missing side files and
//   leave them behind. The SHARED lock is taken by hand instead; any
//   connection that starts must create the missing files before it reads or
//   writes a page, and none can delete them while the lock is held, so the
//   copy stands if the same side files are there once it is done.
//
// A busy source, or side files that appeared meanwhile, restart the copy
// after a short pause, a bounded number of times within a bounded time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "kobo/reader.h"
#include "kobo/source_read.h"
#include "kobo/stream_copy.h"

namespace bindle::kobo {
namespace {

using Clock = std::chrono::steady_clock;

FileStamp StampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// A missing file stamps as all zeros.
FileStamp StampPath(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? StampOf(st) : FileStamp{};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Brings `out` up to date with `in` from its current position; true when it
// already held those bytes. An empty copy (the first pass after boot, since
// /tmp starts empty) takes the kernel's copy paths, which need no compare,
// and held the same bytes only if the source is empty too: the reading
// software's -wal is empty after each of its truncating checkpoints, and
// calling that a change would run every query of every pass again. Any
// other copy is compared block by block and only what differs is written.
Result<bool> RefreshOrCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name) {
  struct stat st {};
  if (::fstat(out_fd, &st) != 0) return ErrnoError("stat " + out_name, errno);
  if (st.st_size > 0) return RefreshCopy(in_fd, out_fd, in_name, out_name);
  if (::lseek(out_fd, 0, SEEK_SET) < 0) return ErrnoError("seek " + out_name, errno);
  RETURN_IF_ERROR(StreamCopy(in_fd, out_fd, in_name, out_name));
  if (::fstat(out_fd, &st) != 0) return ErrnoError("stat " + out_name, errno);
  return st.st_size == 0;
}

// Opens a file of the snapshot for reading and writing, creating it. It sits
// in a world-writable folder and the daemon runs as root: never follow a link
// planted there, nor copy into a device or a pipe. The caller owns the
// descriptor.
Result<int> OpenCopyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, path + " is not a regular file");
  return fd.release();
}

enum class SourceKind {
  kWalInUse,  // WAL mode, -wal and -shm present: SQLite's read transaction
  kRollback,  // rollback-journal mode: SQLite's read transaction
  kNotInUse,  // anything else: the SHARED lock by hand
};

SourceKind KindOf(const unsigned char* header, std::size_t size, bool wal, bool shm) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  bool database = size >= 100 && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  if (database && wal && shm) return SourceKind::kWalInUse;
  // Bytes 18 and 19, the file format's write and read versions: 1 rollback, 2 WAL.
  if (database && !wal && header[18] == 1 && header[19] == 1) return SourceKind::kRollback;
  return SourceKind::kNotInUse;
}

struct Attempt {
  bool done = false;
  std::string busy;  // why it must be tried again
};

class Copier {
 public:
  Copier(int source_fd, const std::string& source, const std::string& snapshot, int snapshot_fd)
      : in_(source_fd), source_(source), snapshot_(snapshot), out_(snapshot_fd) {}

  bool wrote() const { return wrote_; }

  Result<Attempt> Once() {
    ASSIGN_OR_RETURN(bool locked, LockShared(in_));
    if (!locked) return Attempt{false, "database is locked"};
    struct Unlock {
      int fd;
      ~Unlock() { UnlockShared(fd); }
    } unlock{in_};

    unsigned char header[100] = {};
    ssize_t got = ::pread(in_, header, sizeof header, 0);
    if (got < 0) return ErrnoError("read " + source_, errno);
    const std::string wal = source_ + "-wal";
    const std::string shm = source_ + "-shm";
    const bool had_wal = Exists(wal);
    const bool had_shm = Exists(shm);
    const SourceKind kind = KindOf(header, static_cast<std::size_t>(got), had_wal, had_shm);

    // Declared after the unlock guard, so it closes first; closing SQLite's
    // descriptor drops this process's locks on the file in any case.
    SourceConnection held;
    if (kind != SourceKind::kNotInUse) {
      ASSIGN_OR_RETURN(held, BeginReadTransaction(source_));
      if (!held) return Attempt{false, "database is locked"};
    }

    // The main file first, then its log: see the top of this file.
    if (::lseek(in_, 0, SEEK_SET) < 0) return ErrnoError("seek " + source_, errno);
    ASSIGN_OR_RETURN(bool same_main, RefreshOrCopy(in_, out_, source_, snapshot_));
    wrote_ |= !same_main;
    RETURN_IF_ERROR(CopyWal(wal, had_wal));

    if (kind == SourceKind::kNotInUse && (Exists(wal) != had_wal || Exists(shm) != had_shm)) {
      return Attempt{false, "the library was opened while it was copied"};
    }
    return Attempt{true, {}};
  }

 private:
  // Makes the copy's -wal hold the source's, or hold no frames when the
  // source has none. An empty -wal is left in place: the daemon's own
  // connection creates one beside a copy in WAL mode, and removing it each
  // pass would make every copy look changed.
  Status CopyWal(const std::string& wal, bool present) {
    const std::string copy = snapshot_ + "-wal";
    if (present) {
      UniqueFd in(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) return ErrnoError("open " + wal, errno);
      ASSIGN_OR_RETURN(int out_fd, OpenCopyFile(copy));
      UniqueFd out(out_fd);
      ASSIGN_OR_RETURN(bool same, RefreshOrCopy(in.get(), out.get(), wal, copy));
      wrote_ |= !same;
      return OkStatus();
    }
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return OkStatus();
    if (S_ISREG(st.st_mode) && st.st_size == 0) return OkStatus();
    if (::unlink(copy.c_str()) != 0) return ErrnoError("remove " + copy, errno);
    wrote_ = true;
    return OkStatus();
  }

  int in_;
  const std::string& source_;
  const std::string& snapshot_;
  int out_;
  bool wrote_ = false;
};

}  // namespace

Result<CopyOutcome> CopyDatabase(const std::string& source, const std::string& snapshot, const CopyLimits& limits) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Wrap("open kobo database", ErrnoError("open " + source, errno));

  const SnapshotStamp found = StampSnapshot(snapshot);
  // A -shm or hot journal of an earlier copy, left by a connection that never
  // closed (the daemon ends by signal), would be trusted over the new copy's
  // own files; the -wal is brought up to date below.
  for (const char* suffix : {"-shm", "-journal"}) {
    ::unlink((snapshot + suffix).c_str());  // absent is the usual case
  }
  Result<int> out_fd = OpenCopyFile(snapshot);
  if (!out_fd) return Error::Wrap("create temp database", std::move(out_fd).error());
  UniqueFd out(*out_fd);

  Copier copier(in.get(), source, snapshot, out.get());
  const Clock::time_point deadline = Clock::now() + limits.time;
  std::chrono::milliseconds pause = limits.first_pause;
  for (int attempt = 1;; ++attempt) {
    Result<Attempt> tried = copier.Once();
    if (!tried) return Error::Wrap("copy database", std::move(tried).error());
    if (tried->done) return CopyOutcome{.unchanged = !copier.wrote(), .found = found};
    if (attempt >= limits.attempts || Clock::now() + pause > deadline) {
      return Error::Wrap("copy database",
                         Error(ErrorCode::kIo, source + ": " + tried->busy + " (gave up after " +
                                                   std::to_string(attempt) + " attempts)"));
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

SnapshotStamp StampSnapshot(const std::string& snapshot) {
  return {StampPath(snapshot), StampPath(snapshot + "-wal")};
}

}  // namespace bindle::kobo
