#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging/fd_io.h"
#include "logging/log_names.h"

namespace bindle::logging {
namespace {

// The daemon runs as root: never follow a link planted at the log's name.
// O_NONBLOCK: opening a FIFO for writing would wait for a reader, hanging
// the first log line and with it the start; what opens is then checked to
// be a regular file, where the flag changes nothing.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kDirMode = 0755;

// ENOTDIR: a part of the directory path is a file, so the log is missing
// too; creating the directory then gives the clearer error.
bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// mkdir -p with `mode` for every directory it creates.
Status MakeDirs(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    pos = slash + 1;
    if (path.empty() || path.back() == '/') continue;
    if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) continue;
    return ErrnoError("create log dir " + path, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return ErrnoError("create log dir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoError("create log dir " + dir, ENOTDIR);
  return OkStatus();
}

Error NotRegular(const std::string& path) {
  return Error(ErrorCode::kInvalidArgument, "open log file " + path + ": not a regular file");
}

}  // namespace

RotatingFile::RotatingFile(std::string dir, std::uint64_t max_bytes, const base::Clock& clock)
    : dir_(std::move(dir)), path_(LogFilePath(dir_)), max_bytes_(max_bytes), clock_(clock), cleanup_(dir_) {}

RotatingFile::~RotatingFile() {
  MutexLock lock(mu_);
  Close();
}

Status RotatingFile::Write(std::string_view line) {
  if (line.size() > max_bytes_) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("write length {} exceeds maximum file size {}", line.size(), max_bytes_));
  }
  MutexLock lock(mu_);
  if (fd_ < 0) {
    RETURN_IF_ERROR(OpenExistingOrNew(line.size()));
  } else if (size_ + line.size() > max_bytes_) {
    RETURN_IF_ERROR(Rotate());
  }
  std::size_t written = 0;
  Status status = WriteAll(fd_, line, path_, &written);
  size_ += written;
  return status;
}

Status RotatingFile::OpenExistingOrNew(std::size_t line_size) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (!IsMissing(errno)) return ErrnoError("stat log file " + path_, errno);
    // Nothing to move aside: Rotate() creates the directory and the file.
    RETURN_IF_ERROR(Rotate());
    cleanup_.Request();
    return OkStatus();
  }
  // A FIFO, device or directory at the log's name is refused, not opened:
  // the log file stays off until it is replaced, standard error goes on.
  if (!S_ISREG(st.st_mode)) return NotRegular(path_);
  if (static_cast<std::uint64_t>(st.st_size) + line_size >= max_bytes_) return Rotate();
  const int fd = ::open(path_.c_str(), kOpenFlags);
  if (fd < 0) return ErrnoError("open log file " + path_, errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoError("stat log file " + path_, err);
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return NotRegular(path_);
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(opened.st_size);
  cleanup_.Request();
  return OkStatus();
}

Status RotatingFile::Rotate() {
  Close();
  RETURN_IF_ERROR(MakeDirs(dir_));

  mode_t mode = kNewFileMode;
  struct stat old {};
  const bool moved = ::lstat(path_.c_str(), &old) == 0;
  if (moved) {
    // Whatever sits at the log's name is moved aside, but only a regular
    // file passes its permission bits on.
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
    const std::string backup = dir_ + "/" + BackupFileName(clock_.Wall());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      const Error reason = ErrnoError("rename " + path_ + " " + backup, errno);
      return Error(reason.code(), fmt::format("can't rename log file: {}", reason.Text()));
    }
  } else if (!IsMissing(errno)) {
    return ErrnoError("stat log file " + path_, errno);
  }

  const int fd = ::open(path_.c_str(), kOpenFlags | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return ErrnoError("open new log file " + path_, errno);
  if (moved && S_ISREG(old.st_mode)) {
    // open() applies the umask; the new file gets exactly the old bits and,
    // where we may set it, the old owner. A failed chown leaves the file ours,
    // which is still a working log.
    (void)::fchmod(fd, mode);
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  if (moved) cleanup_.Request();
  return OkStatus();
}

void RotatingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace bindle::logging
