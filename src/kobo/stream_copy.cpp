#include "kobo/stream_copy.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace bindle::kobo {
namespace {

// Large enough to keep system calls few, small enough to be no burden on the
// device: the copy's memory stays flat whatever the library's size.
constexpr std::size_t kBufferSize = 64 * 1024;
// Per kernel call; the kernel walks the page cache, nothing is buffered here.
constexpr std::size_t kKernelChunk = 8 * 1024 * 1024;

// Errors by which a kernel copy path says "not for these files" rather than
// "the copy failed": the next, plainer path is tried from the same position.
bool RefusedPath(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP;
}

enum class Outcome { kDone, kRefused, kFailed };

Outcome CopyFileRange(int in_fd, int out_fd, int& err) {
  for (;;) {
    ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, kKernelChunk, 0);
    if (n == 0) return Outcome::kDone;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    err = errno;
    return RefusedPath(err) ? Outcome::kRefused : Outcome::kFailed;
  }
}

Outcome SendFile(int in_fd, int out_fd, int& err) {
  for (;;) {
    ssize_t n = ::sendfile(out_fd, in_fd, nullptr, kKernelChunk);
    if (n == 0) return Outcome::kDone;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    err = errno;
    return RefusedPath(err) ? Outcome::kRefused : Outcome::kFailed;
  }
}

Status ReadWrite(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name) {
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

// Reads until `size` bytes or the end of the file; the count read. With
// `offset` < 0 reads at the file position, else at `offset`.
Result<std::size_t> ReadFull(int fd, char* buffer, std::size_t size, off_t offset, const std::string& name) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = offset < 0 ? ::read(fd, buffer + done, size - done)
                             : ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + name, errno);
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status WriteAllAt(int fd, const char* data, std::size_t size, off_t offset, const std::string& name) {
  for (std::size_t done = 0; done < size;) {
    ssize_t put = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + name, errno);
    }
    done += static_cast<std::size_t>(put);
  }
  return OkStatus();
}

}  // namespace

Result<bool> RefreshCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name) {
  // Not on the stack: stack pages, once touched, stay resident for the
  // thread's whole life, while these are given back after the copy.
  auto buffers = std::make_unique<char[]>(2 * kBufferSize);
  char* fresh = buffers.get();
  char* old = fresh + kBufferSize;
  bool unchanged = true;
  off_t offset = 0;
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t got, ReadFull(in_fd, fresh, kBufferSize, -1, in_name));
    if (got == 0) break;
    ASSIGN_OR_RETURN(std::size_t had, ReadFull(out_fd, old, got, offset, out_name));
    if (had != got || std::memcmp(fresh, old, got) != 0) {
      RETURN_IF_ERROR(WriteAllAt(out_fd, fresh, got, offset, out_name));
      unchanged = false;
    }
    offset += static_cast<off_t>(got);
  }
  struct stat st {};
  if (::fstat(out_fd, &st) != 0) return ErrnoError("stat " + out_name, errno);
  if (st.st_size != offset) {
    if (::ftruncate(out_fd, offset) != 0) return ErrnoError("truncate " + out_name, errno);
    unchanged = false;
  }
  return unchanged;
}

Status StreamCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name,
                  CopyStrategy strategy) {
  // Both kernel paths advance the file positions as they go, so a path that
  // is refused part-way hands over to the next one at the right place.
  int err = 0;
  const std::string what = "copy " + in_name + " to " + out_name;
  if (strategy == CopyStrategy::kBest) {
    Outcome outcome = CopyFileRange(in_fd, out_fd, err);
    if (outcome == Outcome::kDone) return OkStatus();
    if (outcome == Outcome::kFailed) return ErrnoError(what, err);
  }
  if (strategy != CopyStrategy::kReadWrite) {
    Outcome outcome = SendFile(in_fd, out_fd, err);
    if (outcome == Outcome::kDone) return OkStatus();
    if (outcome == Outcome::kFailed) return ErrnoError(what, err);
  }
  return ReadWrite(in_fd, out_fd, in_name, out_name);
}

}  // namespace bindle::kobo
