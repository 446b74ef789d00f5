// ReadLogFile: the newest complete lines of the log file, for the log page.
// Takes no lock: it opens the file on its own, so it may run while lines are
// written or the file rotates, and returns a snapshot as of its size check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "logging/log_names.h"
#include "logging/logger.h"

namespace bindle::logging {
namespace {

// One read(2) at `offset`, retried only on EINTR; returns the bytes read.
Result<std::size_t> ReadOnceAt(int fd, char* buffer, std::size_t size, off_t offset, const std::string& path) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return ErrnoError("read log file " + path, errno);
  }
}

}  // namespace

Result<std::string> ReadLogFile(std::int64_t max_bytes, const std::string& dir) {
  if (max_bytes < 0) return Error(ErrorCode::kInvalidArgument, "read log file: negative byte count");
  if (dir.empty()) return Error(ErrorCode::kInvalidArgument, "read log file: no log directory");
  if (max_bytes == 0) return std::string();

  const std::string path = LogFilePath(dir);
  // No symlinks: the result is shown on a web page, and the daemon runs as
  // root. O_NONBLOCK: a FIFO would otherwise hold the page until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return ErrnoError("open log file " + path, errno);
  }
  UniqueFd closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat log file " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, "open log file " + path + ": not a regular file");
  const std::int64_t size = st.st_size;

  if (size <= max_bytes) {
    std::string data(static_cast<std::size_t>(size), '\0');
    if (data.empty()) return data;
    ASSIGN_OR_RETURN(const std::size_t n, ReadOnceAt(fd, data.data(), data.size(), 0, path));
    // The file may have shrunk since the size check; keep only what was read.
    data.resize(n);
    return data;
  }

  std::string data(static_cast<std::size_t>(max_bytes), '\0');
  ASSIGN_OR_RETURN(const std::size_t n,
                   ReadOnceAt(fd, data.data(), data.size(), static_cast<off_t>(size - max_bytes), path));
  if (n == 0) return Error(ErrorCode::kIo, "read log file " + path + ": unexpected end of file");
  data.resize(n);
  // The window most likely starts inside a line; drop through the first line
  // feed even when the window happens to start on a line's first byte.
  const std::size_t first_newline = data.find('\n');
  if (first_newline != std::string::npos) data.erase(0, first_newline + 1);
  return data;
}

}  // namespace bindle::logging
