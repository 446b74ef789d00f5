// Figures for the large library: the snapshot copy against a plain `cp`, the
// copy's peak extra memory, and the books and per-book highlights queries.
//   kobo_bench [WORK_DIR [COPY_DIR]]
// WORK_DIR (default: a fresh folder under /tmp) holds the library, generated
// unless large.sqlite is already there; the copies go to COPY_DIR (default
// WORK_DIR). A COPY_DIR on another file system, such as a tmpfs, models the
// device, whose library and /tmp are on different file systems.
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kobo/fixture/kobo_fixture.h"
#include "kobo/queries.h"
#include "kobo/reader.h"
#include "kobo/stream_copy.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace bindle;

double SecondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of a few runs: the least disturbed by other work on the machine.
double BestOf(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, SecondsOf(work));
  return best;
}

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux clear_refs "5").
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

void Die(const std::string& what) {
  std::fprintf(stderr, "kobo_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void Check(const R& result, const char* what) {
  if (!result) Die(std::string(what) + ": " + result.error().Text());
}

void RunCp(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) Die("spawn cp");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("cp failed");
}

double StrategyCopy(const std::string& from, const std::string& to, kobo::CopyStrategy strategy) {
  return BestOf(5, [&] {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Die("open for strategy copy");
    Check(kobo::StreamCopy(in, out, from, to, strategy), "stream copy");
    ::close(out);
    ::close(in);
  });
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Timing Timed(const std::function<void()>& work) {
  double cpu = CpuSeconds();
  double wall = SecondsOf(work);
  return {wall, CpuSeconds() - cpu};
}

struct QueryFigures {
  Timing books, highlights;
  std::size_t book_count = 0, highlight_count = 0;
};

// One pass's queries: the books, then each listed book's highlights.
QueryFigures RunQueries(const std::string& snapshot, sqlite3_int64 mmap_size) {
  auto db = kobo::OpenDatabase(snapshot);
  if (!db) Die(db.error().Text());
  if (mmap_size > 0) sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_MMAP_SIZE, &mmap_size);
  QueryFigures f;
  std::vector<kobo::Book> books;
  f.books = Timed([&] {
    auto listed = kobo::QueryBooks(*db);
    if (!listed) Die(listed.error().Text());
    books = std::move(*listed);
  });
  f.book_count = books.size();
  f.highlights = Timed([&] {
    for (const kobo::Book& book : books) {
      auto rows = kobo::QueryHighlights(*db, book.id);
      if (!rows) Die(rows.error().Text());
      f.highlight_count += rows->size();
    }
  });
  return f;
}

long CopyPeakKiB(const std::string& from, const std::string& to) {
  long before = StatusKiB("VmRSS:");
  if (!ResetPeak()) return -1;
  Check(kobo::CopyDatabase(from, to), "copy");
  return StatusKiB("VmHWM:") - before;
}

void PrintPlan(sqlite3* db, std::string_view sql, const char* name) {
  std::string explain = "EXPLAIN QUERY PLAN " + std::string(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(stmt, 1, "x", -1, SQLITE_STATIC);
  std::printf("plan of the %s query:\n", name);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char pattern[] = "/tmp/kobo_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Die("mkdtemp");
    dir = pattern;
  }
  const std::string library = dir + "/large.sqlite";
  const std::string sample = dir + "/sample.sqlite";
  const std::string copy_dir = argc > 2 ? argv[2] : dir;
  const std::string snapshot = copy_dir + "/snapshot.db";
  const std::string cp_copy = copy_dir + "/cp_copy.db";

  if (::access(library.c_str(), R_OK) != 0) {
    std::printf("generating the large library ...\n");
    double took = SecondsOf([&] { Check(kobo::fixture::WriteLargeLibrary(library), "large library"); });
    std::printf("generated in %.2f s\n", took);
  }
  Check(kobo::fixture::WriteSampleLibrary(sample), "sample library");
  std::ifstream sized(library, std::ios::binary | std::ios::ate);
  std::printf("library: %s, %.1f MB\n", library.c_str(), static_cast<double>(sized.tellg()) / 1e6);

  // Warm the page cache so both copies read from memory alike.
  RunCp(library, cp_copy);
  double cp_time = 0;
  double copy_time = 0;
  double same_time = 0;
  // Alternate, so drift on a shared machine hits all alike.
  for (int round = 0; round < 5; ++round) {
    double c = SecondsOf([&] { RunCp(library, cp_copy); });
    std::remove(snapshot.c_str());
    double k = SecondsOf([&] { Check(kobo::CopyDatabase(library, snapshot), "copy"); });
    double u = SecondsOf([&] { Check(kobo::CopyDatabase(library, snapshot), "copy"); });
    cp_time = round == 0 ? c : std::min(cp_time, c);
    copy_time = round == 0 ? k : std::min(copy_time, k);
    same_time = round == 0 ? u : std::min(same_time, u);
  }
  std::printf("cp:                    %8.1f ms\n", cp_time * 1e3);
  std::printf("CopyDatabase, new:     %8.1f ms  (%.2fx cp)\n", copy_time * 1e3, copy_time / cp_time);
  std::printf("  onto the same bytes: %8.1f ms  (%.2fx cp)\n", same_time * 1e3, same_time / cp_time);
  std::printf("  sendfile only:       %8.1f ms\n",
              StrategyCopy(library, snapshot, kobo::CopyStrategy::kSendfile) * 1e3);
  std::printf("  read/write only:     %8.1f ms\n",
              StrategyCopy(library, snapshot, kobo::CopyStrategy::kReadWrite) * 1e3);

  long small_peak = CopyPeakKiB(sample, snapshot);
  long large_peak = CopyPeakKiB(library, snapshot);
  std::printf("copy peak extra RSS:   %8ld KiB (sample library), %ld KiB (large library)\n", small_peak, large_peak);
  long before = StatusKiB("VmRSS:");
  ResetPeak();
  StrategyCopy(library, snapshot, kobo::CopyStrategy::kReadWrite);
  std::printf("  read/write only:     %8ld KiB\n", StatusKiB("VmHWM:") - before);

  // The queries, as one sync pass runs them, each time on a fresh snapshot.
  Check(kobo::CopyDatabase(library, snapshot), "copy");
  QueryFigures plain = RunQueries(snapshot, 0);
  Check(kobo::CopyDatabase(library, snapshot), "copy");
  QueryFigures mapped = RunQueries(snapshot, 256 << 20);
  for (const auto& [name, f] : {std::pair{"default connection", plain}, std::pair{"mmap_size 256 MiB", mapped}}) {
    std::printf("%s:\n", name);
    std::printf("  QueryBooks:              %8.1f ms wall, %8.1f ms cpu  (%zu books)\n", f.books.wall * 1e3,
                f.books.cpu * 1e3, f.book_count);
    std::printf("  QueryHighlights x books: %8.1f ms wall, %8.1f ms cpu  (%zu highlights)\n",
                f.highlights.wall * 1e3, f.highlights.cpu * 1e3, f.highlight_count);
    std::printf("  queries / copy (wall):   %8.2f  (target < 0.33)\n",
                (f.books.wall + f.highlights.wall) / copy_time);
  }
  auto db = kobo::OpenDatabase(snapshot);
  if (!db) Die(db.error().Text());
  PrintPlan(db->handle(), kobo::kBooksQuery, "books");
  PrintPlan(db->handle(), kobo::kHighlightsQuery, "highlights");

  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((snapshot + suffix).c_str());
  ::unlink(cp_copy.c_str());
  return 0;
}
