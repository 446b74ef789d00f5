#include "logging/backup_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "logging/log_names.h"

namespace bindle::logging {
namespace {

bool IsDirectory(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

Status RemoveOldBackups(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return ErrnoError("list log dir " + dir, errno);
  const int dir_fd = ::dirfd(listing.get());

  // (time in the name, name); the time text sorts chronologically.
  std::vector<std::pair<std::string, std::string>> backups;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::optional<std::string_view> time = BackupTimeOf(entry->d_name);
    if (time && !IsDirectory(dir_fd, *entry)) backups.emplace_back(std::string(*time), entry->d_name);
    errno = 0;
  }
  if (errno != 0) return ErrnoError("list log dir " + dir, errno);
  if (backups.size() <= 1) return OkStatus();

  std::sort(backups.begin(), backups.end(), std::greater<>());
  Status result;
  for (auto it = backups.begin() + 1; it != backups.end(); ++it) {
    if (::unlinkat(dir_fd, it->second.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = ErrnoError("remove old log backup " + dir + "/" + it->second, errno);
    }
  }
  return result;
}

BackgroundCleanup::~BackgroundCleanup() { Wait(); }

void BackgroundCleanup::Request() {
  MutexLock lock(mu_);
  if (running_) {
    again_ = true;
    return;
  }
  // A previous worker has finished its work (running_ is false) and is at
  // most returning; joining it here is immediate.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  worker_ = std::thread([this] {
    NameThisThread("log-cleanup");
    Run();
  });
}

void BackgroundCleanup::Run() {
  for (;;) {
    // Failures are not reported: a backup left behind costs disk space only,
    // and the next rotation tries again.
    (void)RemoveOldBackups(dir_);
    MutexLock lock(mu_);
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

void BackgroundCleanup::Wait() {
  std::thread worker;
  {
    MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  // The worker only ends once no request is pending, so joining it covers
  // every request made before this call.
  if (worker.joinable()) worker.join();
}

}  // namespace bindle::logging
