#include "kobo/stream_copy.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bindle::kobo {
namespace {

// Large enough to keep system calls few, small enough to be no burden on the
// device: the copy's memory stays flat whatever the library's size.
constexpr std::size_t kBufferSize = 64 * 1024;
// Per kernel call; the kernel walks the page cache, nothing is buffered here.
constexpr std::size_t kKernelChunk = 8 * 1024 * 1024;

// Errors by which a kernel copy path says "not for these files" rather than
// "the copy failed": the next, plainer path is tried from the same position.
bool refusedPath(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP;
}

enum class Outcome { kDone, kRefused, kFailed };

Outcome copyFileRange(int in_fd, int out_fd, int& err) {
  for (;;) {
    ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, kKernelChunk, 0);
    if (n == 0) return Outcome::kDone;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    err = errno;
    return refusedPath(err) ? Outcome::kRefused : Outcome::kFailed;
  }
}

Outcome sendFile(int in_fd, int out_fd, int& err) {
  for (;;) {
    ssize_t n = ::sendfile(out_fd, in_fd, nullptr, kKernelChunk);
    if (n == 0) return Outcome::kDone;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    err = errno;
    return refusedPath(err) ? Outcome::kRefused : Outcome::kFailed;
  }
}

Status readWrite(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name) {
  char buffer[kBufferSize];
  for (;;) {
    ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got == 0) return OkStatus();
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + in_name, errno);
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out_fd, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write " + out_name, errno);
      }
      done += put;
    }
  }
}

}  // namespace

Status StreamCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name,
                  CopyStrategy strategy) {
  // Both kernel paths advance the file positions as they go, so a path that
  // is refused part-way hands over to the next one at the right place.
  int err = 0;
  const std::string what = "copy " + in_name + " to " + out_name;
  if (strategy == CopyStrategy::kBest) {
    Outcome outcome = copyFileRange(in_fd, out_fd, err);
    if (outcome == Outcome::kDone) return OkStatus();
    if (outcome == Outcome::kFailed) return ErrnoError(what, err);
  }
  if (strategy != CopyStrategy::kReadWrite) {
    Outcome outcome = sendFile(in_fd, out_fd, err);
    if (outcome == Outcome::kDone) return OkStatus();
    if (outcome == Outcome::kFailed) return ErrnoError(what, err);
  }
  return readWrite(in_fd, out_fd, in_name, out_name);
}

}  // namespace bindle::kobo
