#include "state/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace bindle::state {

namespace {

Status MakeOneDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return OkStatus();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return ErrnoError("mkdir " + path, ENOTDIR);
  }
  return ErrnoError("mkdir " + path, err);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const Error not_regular(ErrorCode::kInvalidArgument, "open " + path + ": not a regular file");
  // A device is not even opened: that alone may do something. O_NONBLOCK: a
  // FIFO put in place after the check would otherwise wait for a writer, and
  // the daemon would hang at start; it changes nothing for a regular file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open " + path, errno);
  UniqueFd closer(fd);
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return not_regular;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);  // EISDIR for a directory
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Status CreateDirectories(const std::string& path, mode_t mode) {
  // Walk down from the root, creating each missing component in turn.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;  // a doubled slash
    RETURN_IF_ERROR(MakeOneDirectory(path.substr(0, slash), mode));
  }
  if (!path.empty() && path.back() == '/') return OkStatus();
  return MakeOneDirectory(path, mode);
}

}  // namespace bindle::state
