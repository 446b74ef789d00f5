#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

Status CopyDatabase(const std::string& source, const std::string& snapshot) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Wrap("open kobo database", ErrnoError("open " + source, errno));

  removeStaleSideFiles(snapshot);
  // The snapshot sits in a world-writable folder and the daemon runs as root:
  // never follow a link planted there.
  int out = ::open(snapshot.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    Error error = ErrnoError("open " + snapshot, errno);
    ::close(in);
    return Error::Wrap("create temp database", std::move(error));
  }

  Status copied = StreamCopy(in, out, source, snapshot);
  ::close(out);
  ::close(in);
  if (!copied) return Error::Wrap("copy database", std::move(copied).error());
  return OkStatus();
}

}  // namespace bindle::kobo
