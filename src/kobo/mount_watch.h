// Watches whether the folder holding the library is mounted, on a thread of
// its own: the e-reader lazily unmounts its user partition while a computer
// has it as USB storage, and mounts it again afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"

namespace bindle::kobo {

// Whether `folder` counts as mounted by `mount_table` (the text of
// /proc/self/mounts): listed as a mount point. A folder that the table
// never listed since watching began (`ever_listed` false) is not on storage
// of its own, which cannot leave: it always counts as mounted.
bool FolderMounted(const std::string& mount_table, const std::string& folder, bool ever_listed);

class MountWatcher {
 public:
  // Calls `on_change(mounted)` on the watcher's thread each time `folder`
  // goes or comes back. `mounts` is the mount table to poll, e.g.
  // "/proc/self/mounts"; where it cannot be polled, the folder is looked at
  // every `fallback_interval` instead.
  static Result<std::unique_ptr<MountWatcher>> Start(std::string mounts, std::string folder,
                                                     std::function<void(bool mounted)> on_change,
                                                     int fallback_interval_ms = 1000);
  // Stops and joins the thread.
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  // The state found when watching began.
  bool mounted_at_start() const { return mounted_at_start_; }

 private:
  MountWatcher(std::string mounts, std::string folder, std::function<void(bool)> on_change, int fallback_ms,
               int mounts_fd, int stop_read, int stop_write);
  bool Look();
  void Loop();

  const std::string mounts_;
  const std::string folder_;
  const std::function<void(bool)> on_change_;
  const int fallback_ms_;
  UniqueFd mounts_fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  bool ever_listed_ = false;
  bool mounted_ = false;
  bool mounted_at_start_ = false;
  std::thread thread_;
};

}  // namespace bindle::kobo
