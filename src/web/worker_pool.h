// The web server's connection workers: one thread per open connection up to
// a fixed ceiling, so a crowd of idle or slow clients cannot starve a new
// browser request while there is room, and a bounded queue beyond it, so
// memory stays bounded when there is not.
#pragma once

#include <httplib.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace bindle::web {

struct WorkerPoolOptions {
  // Kept alive while idle. The page is opened now and then from a phone: one
  // waiting worker answers at once, and a browser's further connections
  // start theirs in tens of microseconds.
  std::size_t min_workers = 1;
  std::size_t max_workers = 256;     // never more threads than this
  std::size_t max_queued = 64;       // connections waiting for a worker
  std::size_t stack_bytes = 512 * 1024;
  std::chrono::milliseconds idle_exit{30000};  // a spare worker ends after this
};

// An httplib task queue. enqueue() blocks the caller (the accept loop) while
// the queue is full, so further clients wait in the kernel's listen backlog.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> job) override EXCLUDES(mu_);
  // Runs what is queued, then stops and joins every worker.
  void shutdown() override EXCLUDES(mu_);

  std::size_t workers() const EXCLUDES(mu_);

 private:
  static void* ThreadMain(void* self);
  void Work() EXCLUDES(mu_);
  // Starts one worker; false when the system refuses a thread.
  bool SpawnLocked() REQUIRES(mu_);
  std::vector<pthread_t> TakeFinishedLocked() REQUIRES(mu_);

  const WorkerPoolOptions options_;
  mutable Mutex mu_;
  CondVar work_ready_;
  CondVar space_free_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<pthread_t> running_ GUARDED_BY(mu_);
  std::vector<pthread_t> finished_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace bindle::web
