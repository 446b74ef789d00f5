// Writes the state copy on a thread of its own, so that neither the store's
// callers nor a sync pass ever wait for the user partition. Changes are
// coalesced: a burst (a pass storing book records) becomes one write, and
// two writes are at least an interval apart. Nothing is written while the
// partition is away as USB storage; its return brings the copy up to date.
// A failure is logged once per streak of failures and tried again at the
// next interval.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "logging/logger.h"
#include "state/copy_keeper.h"

namespace bindle::state {

struct CopyWriterOptions {
  // How long after the first change of a burst the copy is brought in line.
  std::chrono::steady_clock::duration settle = std::chrono::seconds(2);
  // The least time between two attempts to write it.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
};

class CopyWriter {
 public:
  // Starts the thread, which looks at the copy once `settle` has passed
  // (and the partition is there, as `mounted` says it is now).
  static std::unique_ptr<CopyWriter> Start(std::unique_ptr<CopyKeeper> keeper, const logging::Logger& log,
                                           bool mounted, CopyWriterOptions options = {});
  // Stops and joins the thread; a change not yet written is dropped.
  ~CopyWriter();
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  // The state changed. Returns at once; safe from any thread, also under
  // the store's locks.
  void Changed() EXCLUDES(mu_);
  // The partition left (false) or came back (true). Returns at once.
  void Mounted(bool mounted) EXCLUDES(mu_);

 private:
  CopyWriter(std::unique_ptr<CopyKeeper> keeper, const logging::Logger& log, bool mounted,
             CopyWriterOptions options);
  void Loop() EXCLUDES(mu_);
  void Note(const Result<CopyKeeper::Outcome>& outcome);
  // Marks a change pending; `mu_` held.
  void PendingLocked() REQUIRES(mu_);

  const std::unique_ptr<CopyKeeper> keeper_;
  const logging::Logger log_;
  const CopyWriterOptions options_;

  Mutex mu_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool mounted_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = true;  // a first look at start
  bool recheck_file_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point pending_since_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_attempt_ GUARDED_BY(mu_){};
  bool failing_ = false;  // the writer thread's own

  std::thread thread_;
};

}  // namespace bindle::state
