#include "web/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/wait.h"

namespace bindle::web {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until `count` of them run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // False when the others did not all arrive in time.
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (++arrived_ == count_) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int count_;
};

TEST(WorkerPoolTest, EveryJobGetsAWorkerUpToTheCeiling) {
  WorkerPool pool({.min_workers = 1, .max_workers = 32, .max_queued = 4, .stack_bytes = 256 * 1024});
  constexpr int kJobs = 24;  // far more than the idle workers at the start
  Rendezvous all(kJobs);
  std::atomic<int> met{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.enqueue([&] {
      if (all.Arrive()) ++met;
    });
  }
  pool.shutdown();
  EXPECT_EQ(met.load(), kJobs);
}

TEST(WorkerPoolTest, ShutdownRunsWhatIsQueued) {
  WorkerPool pool({.min_workers = 1, .max_workers = 1, .max_queued = 8});
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) pool.enqueue([&] { std::this_thread::sleep_for(1ms), ++ran; });
  pool.shutdown();
  EXPECT_EQ(ran.load(), 6);
}

TEST(WorkerPoolTest, SpareWorkersEndWhenIdle) {
  WorkerPool pool({.min_workers = 2, .max_workers = 16, .max_queued = 4, .idle_exit = 20ms});
  Rendezvous all(8);
  for (int i = 0; i < 8; ++i) pool.enqueue([&] { (void)all.Arrive(); });
  EXPECT_TRUE(support::PollUntil([&] { return pool.workers() <= 2; }));
  EXPECT_EQ(pool.workers(), 2u);
  // And the pool still serves afterwards.
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  pool.shutdown();
  EXPECT_TRUE(ran.load());
}

// The voluntary context switches of this process's threads named "web",
// the pool's workers, summed.
long WorkerWakeUps() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (support::ReadFile(task.path() / "comm") != "web\n") continue;
    std::istringstream status(support::ReadFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The workers the pool keeps sleep until there is work: on a battery every
// wake-up counts, and an idle daemon serves no page for hours.
TEST(WorkerPoolTest, KeptWorkersSleepUntilThereIsWork) {
  WorkerPool pool({.min_workers = 2, .max_workers = 4, .max_queued = 4, .idle_exit = 5ms});
  std::this_thread::sleep_for(50ms);
  const long before = WorkerWakeUps();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(WorkerWakeUps(), before) << "idle workers woke with nothing to do";
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  EXPECT_TRUE(support::PollUntil([&] { return ran.load(); }));
  pool.shutdown();
}

}  // namespace
}  // namespace bindle::web
