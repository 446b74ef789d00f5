#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "kobo/reader.h"
#include "kobo/stream_copy.h"

namespace bindle::kobo {
namespace {

// SQLite's side files of an earlier snapshot: a WAL or hot journal left by a
// connection that never closed (the daemon ends by signal) would be replayed
// onto the fresh copy and mix pages of two different databases.
void removeStaleSideFiles(const std::string& snapshot) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ::unlink((snapshot + suffix).c_str());  // absent is the usual case
  }
}

FileStamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

Result<CopyOutcome> CopyDatabase(const std::string& source, const std::string& snapshot) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Wrap("open kobo database", ErrnoError("open " + source, errno));

  removeStaleSideFiles(snapshot);
  // The snapshot sits in a world-writable folder and the daemon runs as root:
  // never follow a link planted there, nor copy into a device or a pipe.
  UniqueFd out(::open(snapshot.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return Error::Wrap("create temp database", ErrnoError("open " + snapshot, errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return Error::Wrap("create temp database", ErrnoError("stat " + snapshot, errno));
  if (!S_ISREG(st.st_mode)) {
    return Error::Wrap("create temp database", Error(ErrorCode::kInvalidArgument, snapshot + " is not a regular file"));
  }

  CopyOutcome outcome{.unchanged = false, .found = stampOf(st)};
  if (st.st_size == 0) {
    if (Status copied = StreamCopy(in.get(), out.get(), source, snapshot); !copied) {
      return Error::Wrap("copy database", std::move(copied).error());
    }
    return outcome;
  }
  Result<bool> refreshed = RefreshCopy(in.get(), out.get(), source, snapshot);
  if (!refreshed) return Error::Wrap("copy database", std::move(refreshed).error());
  outcome.unchanged = *refreshed;
  return outcome;
}

Result<FileStamp> StampSnapshot(const std::string& snapshot) {
  struct stat st {};
  if (::lstat(snapshot.c_str(), &st) != 0) return ErrnoError("stat " + snapshot, errno);
  return stampOf(st);
}

}  // namespace bindle::kobo
