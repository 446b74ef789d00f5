// Notices commits to the e-reader's library through inotify on its folder:
// writes to the database file or its write-ahead log, and renames onto them. An inotify watch holds no reference to the mount, so a
// lazy unmount of the partition completes under it; the kernel then drops
// the watch, and Arm() sets it again once the partition is back.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace bindle::schedule {

// What a Read() found among the queued events.
struct LibraryEvents {
  // The database file or its write-ahead log was written or replaced.
  bool changed = false;
  // The watch is gone (the folder was unmounted, removed or moved away).
  bool lost = false;
};

// Thread-safe: Arm and Disarm may be called from any thread while one
// thread polls fd() and calls Read().
class LibraryWatch {
 public:
  // Watches `folder` for `file` and `file`-wal. Nothing is armed yet.
  // Errors: "library watch: inotify: ..." when the kernel refuses a queue.
  static Result<std::unique_ptr<LibraryWatch>> Open(std::string folder, std::string file);

  // Sets the watch, or sets it again on the folder now at its path (its
  // partition may have left and come back since the events were last read).
  // Errors: "library watch: <folder>: ..." when the folder cannot be watched
  // (absent while unmounted, say).
  Status Arm() EXCLUDES(mu_);
  // Removes the watch, if set: no more events until the next Arm().
  void Disarm() EXCLUDES(mu_);
  bool armed() const EXCLUDES(mu_);

  // The queue's descriptor, readable when events wait; non-blocking.
  int fd() const { return fd_.get(); }
  // Takes every queued event. Never blocks.
  LibraryEvents Read() EXCLUDES(mu_);

 private:
  // Takes ownership of `fd`.
  LibraryWatch(int fd, std::string folder, std::string file);

  const UniqueFd fd_;
  const std::string folder_;
  const std::string file_;
  const std::string wal_;
  mutable Mutex mu_;
  int wd_ GUARDED_BY(mu_) = -1;
};

}  // namespace bindle::schedule
