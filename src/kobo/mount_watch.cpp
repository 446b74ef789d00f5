/*
 * Keeps a yes-or-no answer on whether a folder is mounted and reports each flip through a
 * callback. Start opens the mount table and a stop pipe, takes a first look on the caller's
 * thread, then hands the state to a thread that runs Loop. Loop sleeps in poll until the table
 * changes, the fallback timer runs out or the pipe is written, and looks again. The destructor
 * writes to that pipe and joins the thread.
 */
#include "kobo/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/thread_name.h"

namespace bindle::kobo {
namespace {

// The mount table writes a space, tab, newline or backslash in a path as an
// octal escape.
std::string EscapeMountPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

// Each line is split at whitespace into device, mount point and the rest, so the folder is escaped
// first: "/mnt/My Books" is compared as "/mnt/My\040Books". The match is exact, so a trailing
// slash or a parent mount does not count.
bool Listed(const std::string& table, const std::string& folder) {
  const std::string escaped = EscapeMountPath(folder);
  std::istringstream lines(table);
  std::string device;
  std::string point;
  std::string rest;
  while (lines >> device >> point) {
    std::getline(lines, rest);
    if (point == escaped) return true;
  }
  return false;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The descriptor stays open between looks, so each read has to rewind first or it would start
// where the last one ended. A read error ends the text early, with what was read so far.
std::string ReadAll(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

bool FolderMounted(const std::string& mount_table, const std::string& folder, bool ever_listed) {
  return !ever_listed || Listed(mount_table, folder);
}

MountWatcher::MountWatcher(std::string mounts, std::string folder, std::function<void(bool)> on_change,
                           int fallback_ms, int mounts_fd, int stop_read, int stop_write)
    : mounts_(std::move(mounts)),
      folder_(std::move(folder)),
      on_change_(std::move(on_change)),
      fallback_ms_(fallback_ms),
      mounts_fd_(mounts_fd),
      stop_read_(stop_read),
      stop_write_(stop_write) {}

Result<std::unique_ptr<MountWatcher>> MountWatcher::Start(std::string mounts, std::string folder,
                                                          std::function<void(bool)> on_change,
                                                          int fallback_interval_ms) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return ErrnoError("mount watcher: pipe", errno);
  // A table that cannot be opened leaves the folder's existence to go by.
  int fd = ::open(mounts.c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<MountWatcher> watcher(new MountWatcher(std::move(mounts), std::move(folder), std::move(on_change),
                                                         fallback_interval_ms, fd, stop[0], stop[1]));
  // Must come before the thread starts: from then on Loop uses mounted_ and ever_listed_ without a
  // lock.
  watcher->mounted_ = watcher->Look();
  watcher->mounted_at_start_ = watcher->mounted_;
  watcher->thread_ = std::thread([w = watcher.get()] {
    NameThisThread("mount-watch");
    w->Loop();
  });
  return watcher;
}

MountWatcher::~MountWatcher() {
  // The byte wakes a poll that may have no timeout; without it the join could wait forever. The
  // join also waits out a running callback, so the callback must not destroy the watcher.
  if (thread_.joinable()) {
    (void)!::write(stop_write_.get(), "x", 1);
    thread_.join();
  }
}

bool MountWatcher::Look() {
  if (mounts_fd_.get() < 0) return Exists(folder_);
  const std::string table = ReadAll(mounts_fd_.get());
  // Stays true once set, which is how a folder that later drops out of the table reads as
  // unmounted.
  ever_listed_ |= Listed(table, folder_);
  return FolderMounted(table, folder_, ever_listed_);
}

void MountWatcher::Loop() {
  for (;;) {
    // The mount table signals every change with POLLPRI (and POLLERR); it is
    // always readable, so POLLIN is not asked for. Without a table the
    // folder is looked at on a timer.
    pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {mounts_fd_.get(), POLLPRI, 0}};
    const bool timer = mounts_fd_.get() < 0;
    int ready = ::poll(fds, mounts_fd_.get() < 0 ? 1 : 2, timer ? fallback_ms_ : -1);
    if (ready < 0 && errno != EINTR) return;
    // Tested before looking, so a requested stop wins over a change that arrives with it. After
    // EINTR revents is still 0, and the loop just looks once more.
    if (fds[0].revents != 0) return;
    const bool now = Look();
    if (now != mounted_) {
      mounted_ = now;
      on_change_(now);
    }
  }
}

}  // namespace bindle::kobo
