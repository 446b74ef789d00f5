// The home page of a connected device with 2,000 synced books: the whole
// request through the real router over loopback, and the steps inside it.
// Run by hand on an optimised build (never by ctest):
//   home_page_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "logging/logger.h"
#include "state/manager.h"
#include "web/book_view.h"
#include "web/listener.h"
#include "web/server.h"

namespace bindle::web {
namespace {

namespace fs = std::filesystem;

constexpr int kBooks = 2000;

// Book records shaped like those of the large sample library after a pass.
state::DeviceState LargeDevice() {
  state::DeviceState device;
  auto& books = *device.mutable_books();
  for (int b = 0; b < kBooks; ++b) {
    state::BookState& book = books[fmt::format("file:///mnt/onboard/Books/Author {:04} - Book {:04}.epub", b % 700, b)];
    book.set_title(fmt::format("Book {:04}: A Long and Winding Title About Things", b));
    book.add_authors(fmt::format("Author {:04}", b % 700));
    book.add_authors(fmt::format("Second Author {:04}", (b * 7) % 900));
    book.set_highlight_count(1 + b % 40);
    book.set_last_highlight_ts(b % 10 == 0 ? 0 : 1704067200 + static_cast<std::int64_t>(b) * 15731);
  }
  return device;
}

// A connected store holding LargeDevice(), in a temporary folder.
class LargeStore {
 public:
  LargeStore() {
    std::string pattern = (fs::temp_directory_path() / "bindle-home-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    // One write of the whole state file, as a pass leaves it.
    std::ofstream(dir_ / "state", std::ios::binary) << LargeDevice().SerializeAsString();
    store_ = std::make_unique<state::Manager>(dir_.string());
    if (!store_->Load() || !store_->SetTokens("access", "refresh")) std::abort();
  }
  ~LargeStore() {
    store_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  state::Manager& store() { return *store_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::unique_ptr<state::Manager> store_;
};

void BM_BookViews(benchmark::State& run) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const state::DeviceState device = LargeDevice();
  for (auto _ : run) benchmark::DoNotOptimize(BookViews(device));
}
BENCHMARK(BM_BookViews)->Unit(benchmark::kMillisecond);

// The whole request as a browser sees it: GET / on a kept-alive connection.
void BM_HomePageRequest(benchmark::State& run) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  LargeStore data;
  HeldName host("bindle-kobo");
  config::Config endpoints(data.store(), host, 5626);
  logging::Logger log = *logging::New({.dir = data.dir().string(), .stderr_fd = -1});
  Server web("abc1234", data.store(), endpoints, log, WebOptions{.log_dir = data.dir().string(), .port = 5626});
  BudgetedServer router;
  ConfigureListener(router);
  router.set_keep_alive_max_count(1000000);
  web.RegisterRoutes(router);
  const int port = router.bind_to_any_port("127.0.0.1");
  std::thread serving([&router] { router.listen_after_bind(); });
  while (!router.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  std::size_t bytes = 0;
  // CPU time of the whole process, server and client: steadier than the
  // wall clock on a shared machine.
  const auto cpu_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double cpu_start = cpu_seconds();
  for (auto _ : run) {
    // The body is counted, not kept: the figure is the server's.
    std::size_t received = 0;
    httplib::Result page = client.Get("/", [&received](const char*, std::size_t size) {
      received += size;
      return true;
    });
    if (!page || page->status != 200) {
      run.SkipWithError("request failed");
      break;
    }
    bytes = received;
  }
  run.counters["page_bytes"] = static_cast<double>(bytes);
  run.counters["process_cpu_ms"] = benchmark::Counter((cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(run.iterations()));
  client.stop();
  router.stop();
  serving.join();
}
BENCHMARK(BM_HomePageRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bindle::web

BENCHMARK_MAIN();
