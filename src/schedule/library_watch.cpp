#include "schedule/library_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bindle::schedule {
namespace {

// The reading software commits by writing the log (WAL mode) or the file
// itself (rollback journal); a desktop manager may put a new file in place.
// Not IN_CLOSE_WRITE: SQLite opens the log for writing even on a read-only
// connection, so each pass's own read would ask for the next pass.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_MOVED_TO;
// The folder itself going: its partition unmounted, or it deleted or moved.
constexpr std::uint32_t kGone = IN_UNMOUNT | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Result<std::unique_ptr<LibraryWatch>> LibraryWatch::Open(std::string folder, std::string file) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return tl::unexpected(ErrnoError("library watch: inotify", errno));
  return std::unique_ptr<LibraryWatch>(new LibraryWatch(fd, std::move(folder), std::move(file)));
}

LibraryWatch::LibraryWatch(int fd, std::string folder, std::string file)
    : fd_(fd), folder_(std::move(folder)), file_(std::move(file)), wal_(file_ + "-wal") {}

Status LibraryWatch::Arm() {
  MutexLock lock(mu_);
  // Added even when set: the kernel may have dropped the watch with its
  // partition while the event that says so waits unread. For a folder still
  // watched it hands back the same descriptor; for one back after an
  // unmount, a new one, and the old one's queued events are skipped.
  // IN_ONLYDIR: a file put where the folder was is not watched.
  int wd = inotify_add_watch(fd_.get(), folder_.c_str(), kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return tl::unexpected(ErrnoError("library watch: " + folder_, errno));
  wd_ = wd;
  return OkStatus();
}

void LibraryWatch::Disarm() {
  MutexLock lock(mu_);
  if (wd_ < 0) return;
  (void)inotify_rm_watch(fd_.get(), wd_);
  wd_ = -1;
}

bool LibraryWatch::armed() const {
  MutexLock lock(mu_);
  return wd_ >= 0;
}

LibraryEvents LibraryWatch::Read() {
  LibraryEvents found;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      // A full queue lost events, which may have been commits.
      if ((event.mask & IN_Q_OVERFLOW) != 0) found.changed = true;
      // Events of a watch removed or replaced since were queued before that.
      if (event.wd != wd_) continue;
      if ((event.mask & kGone) != 0) {
        // IN_IGNORED follows every other of these: the kernel has dropped
        // the watch, or drops it now.
        if ((event.mask & IN_IGNORED) == 0) (void)inotify_rm_watch(fd_.get(), wd_);
        wd_ = -1;
        found.lost = true;
        continue;
      }
      if ((event.mask & kFileEvents) != 0 && event.len > 0 && (file_ == name || wal_ == name)) found.changed = true;
    }
  }
  return found;
}

}  // namespace bindle::schedule
