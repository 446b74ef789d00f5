#include "state/copy_writer.h"

#include <algorithm>
#include <utility>

#include "base/thread_name.h"

namespace bindle::state {

using Clock = std::chrono::steady_clock;

CopyWriter::CopyWriter(std::unique_ptr<CopyKeeper> keeper, const logging::Logger& log, bool mounted,
                       CopyWriterOptions options)
    : keeper_(std::move(keeper)),
      log_(log),
      options_(options),
      mounted_(mounted),
      pending_since_(Clock::now()) {}

std::unique_ptr<CopyWriter> CopyWriter::Start(std::unique_ptr<CopyKeeper> keeper, const logging::Logger& log,
                                              bool mounted, CopyWriterOptions options) {
  std::unique_ptr<CopyWriter> writer(new CopyWriter(std::move(keeper), log, mounted, options));
  writer->thread_ = std::thread([w = writer.get()] {
    NameThisThread("state-copy");
    w->Loop();
  });
  return writer;
}

CopyWriter::~CopyWriter() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void CopyWriter::PendingLocked() {
  if (!pending_) pending_since_ = Clock::now();
  pending_ = true;
}

void CopyWriter::Changed() {
  {
    MutexLock lock(mu_);
    if (pending_) return;  // the thread is already due to look
    PendingLocked();
  }
  wake_.NotifyOne();
}

void CopyWriter::Mounted(bool mounted) {
  {
    MutexLock lock(mu_);
    mounted_ = mounted;
    // A computer may have changed or removed the file meanwhile.
    if (mounted) {
      recheck_file_ = true;
      PendingLocked();
    }
  }
  wake_.NotifyOne();
}

void CopyWriter::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && !(pending_ && mounted_)) wake_.Wait(mu_);
    if (stop_) return;
    // Waits out the burst and the interval; a change meanwhile only joins.
    const Clock::time_point due =
        std::max(pending_since_ + options_.settle, last_attempt_ + options_.interval);
    while (!stop_ && Clock::now() < due) wake_.WaitUntil(mu_, due);
    if (stop_) return;
    if (!mounted_) continue;  // left meanwhile: its return brings the copy up to date
    pending_ = false;
    const bool recheck = std::exchange(recheck_file_, false);

    // The partition is written without the lock: Changed never waits for it.
    mu_.Unlock();
    if (recheck) keeper_->ForgetFile();
    const Result<CopyKeeper::Outcome> outcome = keeper_->Update();
    Note(outcome);
    mu_.Lock();

    if (!outcome || *outcome != CopyKeeper::Outcome::kUnchanged) last_attempt_ = Clock::now();
    // Tried again after the interval; a change meanwhile joins that try.
    if (!outcome) PendingLocked();
  }
}

void CopyWriter::Note(const Result<CopyKeeper::Outcome>& outcome) {
  if (!outcome) {
    if (!std::exchange(failing_, true)) log_.Warn("write state copy failed", {logging::Err(outcome.error())});
    return;
  }
  if (std::exchange(failing_, false)) log_.Info("state copy up to date again");
}

}  // namespace bindle::state
