#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bindle {

namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

// The permission bits the new file must end up with, or -1 to keep what
// open() gave it (0644 less the umask).
int TargetMode(const std::string& path, FileAccess access) {
  if (access == FileAccess::kOwnerOnly) return 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return static_cast<int>(st.st_mode & 07777);
  }
  return -1;
}

// Fills and flushes the open temporary file; the caller closes and removes it.
Status FillTemporary(int fd, std::string_view content, const std::string& path, int mode) {
  // fchmod also undoes the umask and survives any mode a stale file had.
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return ErrnoError("chmod " + path, errno);
  }
  RETURN_IF_ERROR(WriteAll(fd, content, path));
  // The data must be on storage before the rename makes it the file's content;
  // otherwise a power cut could leave the new name pointing at empty blocks.
  if (::fsync(fd) != 0) return ErrnoError("sync " + path, errno);
  return OkStatus();
}

Status SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  const int result = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (result != 0) return ErrnoError("sync " + dir, err);
  return OkStatus();
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  // One fixed temporary name per file: saves of one file never overlap (the
  // caller serialises them), and a leftover from a crash is replaced by the
  // next save instead of piling up.
  const std::string temp_path = path + ".tmp";
  const int mode = TargetMode(path, access);
  const mode_t create_mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;

  // A leftover from a crash goes first. Its removal failing says little on
  // its own (a read-only folder refuses it as it refuses everything): the
  // error named is that of the create, unless the leftover is what blocks it.
  const int remove_errno = ::unlink(temp_path.c_str()) != 0 && errno != ENOENT ? errno : 0;
  // O_EXCL: the file is ours and new, so its mode is the one asked for from
  // the first byte on, and a symbolic link in its place is not followed.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) {
    if (errno == EEXIST && remove_errno != 0) return ErrnoError("remove " + temp_path, remove_errno);
    return ErrnoError("create " + temp_path, errno);
  }

  Status filled = FillTemporary(fd, content, path, mode);
  const int close_result = ::close(fd);
  const int close_errno = errno;
  if (filled && close_result != 0) filled = ErrnoError("close " + path, close_errno);
  if (filled && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    filled = ErrnoError("rename " + temp_path + " to " + path, errno);
  }
  if (!filled) {
    ::unlink(temp_path.c_str());
    return filled;
  }
  // Makes the rename itself durable.
  return SyncDirectory(DirectoryOf(path));
}

}  // namespace bindle
