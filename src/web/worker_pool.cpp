#include "web/worker_pool.h"

#include <algorithm>
#include <utility>

#include "base/thread_name.h"

namespace bindle::web {
namespace {

void JoinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.min_workers, 1); ++i) {
    if (!SpawnLocked()) break;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

std::size_t WorkerPool::workers() const {
  MutexLock lock(mu_);
  return running_.size();
}

void WorkerPool::enqueue(std::function<void()> job) {
  std::vector<pthread_t> finished;
  bool run_here = false;
  {
    MutexLock lock(mu_);
    finished = TakeFinishedLocked();
    while (jobs_.size() >= options_.max_queued && !stopping_) space_free_.Wait(mu_);
    if (stopping_) {
      run_here = true;
    } else {
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && running_.size() < options_.max_workers) (void)SpawnLocked();
      if (running_.empty()) {
        // No thread could be started at all: serve on the caller's thread
        // rather than leave the connection waiting for ever.
        job = std::move(jobs_.back());
        jobs_.pop_back();
        run_here = true;
      } else {
        work_ready_.NotifyOne();
      }
    }
  }
  JoinAll(finished);
  if (run_here) job();
}

void WorkerPool::shutdown() {
  std::vector<pthread_t> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_ready_.NotifyAll();
    space_free_.NotifyAll();
    while (!running_.empty()) space_free_.Wait(mu_);
    threads = TakeFinishedLocked();
  }
  JoinAll(threads);
}

bool WorkerPool::SpawnLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, options_.stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  running_.push_back(thread);
  ++idle_;
  return true;
}

std::vector<pthread_t> WorkerPool::TakeFinishedLocked() { return std::exchange(finished_, {}); }

void* WorkerPool::ThreadMain(void* self) {
  NameThisThread("web");
  static_cast<WorkerPool*>(self)->Work();
  return nullptr;
}

void WorkerPool::Work() {
  MutexLock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      space_free_.NotifyOne();
      mu_.Unlock();
      job();
      job = nullptr;  // drop what the job holds before taking the lock
      mu_.Lock();
      ++idle_;
      continue;
    }
    if (stopping_) break;
    // The workers the pool keeps sleep until there is work: a time-out would
    // wake them every idle_exit for as long as the daemon runs, on a device
    // whose battery pays for every wake-up.
    if (running_.size() <= options_.min_workers) {
      work_ready_.Wait(mu_);
      continue;
    }
    const bool woken = work_ready_.WaitFor(mu_, options_.idle_exit);
    if (!woken && jobs_.empty() && !stopping_ && running_.size() > options_.min_workers) break;
  }
  --idle_;
  const pthread_t me = pthread_self();
  running_.erase(std::find_if(running_.begin(), running_.end(),
                              [me](pthread_t t) { return pthread_equal(t, me) != 0; }));
  finished_.push_back(me);
  // shutdown() waits for the last worker on the same condition.
  space_free_.NotifyAll();
}

}  // namespace bindle::web
