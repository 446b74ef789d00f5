// Figures for the large library read in place: the pass's first read (the
// books and every book's change-test summary, restarted when held longer
// than the bound) against a plain `cp` of the file, as medians of pairs run
// alternately; the longest time one read held its state; the read's peak
// extra memory; and the queries' plans.
//   kobo_bench [WORK_DIR | LIBRARY_FILE [CP_DIR]]
// WORK_DIR (default: a fresh folder under /tmp) holds the library, generated
// unless large.sqlite is already there; a LIBRARY_FILE is read as it is.
// `cp` writes to CP_DIR (default: the library's folder).
#include <fcntl.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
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

#include "device.h"
#include "kobo/fixture/kobo_fixture.h"
#include "kobo/gate.h"
#include "kobo/queries.h"
#include "kobo/reader.h"
#include "kobo/wal_watch.h"
#include "sync/library_read.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace bindle;

double SecondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  std::string library;
  struct stat st {};
  if (argc > 1 && ::stat(argv[1], &st) == 0 && S_ISREG(st.st_mode)) {
    library = argv[1];
    dir = library.substr(0, library.rfind('/'));
  } else {
    if (argc > 1) {
      dir = argv[1];
    } else {
      char pattern[] = "/tmp/kobo_bench.XXXXXX";
      if (::mkdtemp(pattern) == nullptr) Die("mkdtemp");
      dir = pattern;
    }
    library = dir + "/large.sqlite";
  }
  const std::string copy_dir = argc > 2 ? argv[2] : dir;
  const std::string cp_copy = copy_dir + "/cp_copy.db";

  if (::access(library.c_str(), R_OK) != 0) {
    std::printf("generating the large library ...\n");
    double took = SecondsOf([&] { Check(kobo::fixture::WriteLargeLibrary(library), "large library"); });
    std::printf("generated in %.2f s\n", took);
  }
  std::ifstream sized(library, std::ios::binary | std::ios::ate);
  std::printf("library: %s, %.1f MB\n", library.c_str(), static_cast<double>(sized.tellg()) / 1e6);

  RunCp(library, cp_copy);  // warms the page cache for both
  auto opened = kobo::OpenDatabase(library, base::SystemClock());
  if (!opened) Die(opened.error().Text());
  kobo::Database& db = **opened;
  kobo::LibraryGate gate("/");
  std::vector<double> cps, reads, ratios;
  sync::ReadFigures figures;
  std::size_t books = 0;
  for (int round = 0; round < 7; ++round) {
    double c = SecondsOf([&] { RunCp(library, cp_copy); });
    double r = SecondsOf([&] {
      auto read = sync::ReadLibrary(db, gate, device::kMaxReadHold, &figures);
      if (!read) Die(read.error().error.Text());
      books = read->books.size();
    });
    cps.push_back(c);
    reads.push_back(r);
    ratios.push_back(r / c);
  }
  std::printf("cp:                       %8.1f ms (median of 7)\n", Median(cps) * 1e3);
  std::printf("first read, in place:     %8.1f ms (%zu books), %.2fx cp (median of pairs)\n", Median(reads) * 1e3,
              books, Median(ratios));
  std::printf("longest hold of one state: %7.1f ms (bound %lld ms between books)\n",
              std::chrono::duration<double, std::milli>(figures.longest_hold).count(),
              static_cast<long long>(device::kMaxReadHold.count()));
  long before = StatusKiB("VmRSS:");
  if (ResetPeak()) {
    auto read = sync::ReadLibrary(db, gate, device::kMaxReadHold);
    if (!read) Die(read.error().error.Text());
    std::printf("first read's peak extra RSS: %5ld KiB\n", StatusKiB("VmHWM:") - before);
  }
  // What a full read adds so that later passes can tell page turns from
  // highlight changes: the watched pages (Bookmark's b-trees, content's indexes), in a read of their own.
  std::vector<double> lists, list_ratios;
  std::size_t listed_pages = 0;
  for (int round = 0; round < 7; ++round) {
    double c = SecondsOf([&] { RunCp(library, cp_copy); });
    double l = SecondsOf([&] {
      if (!db.BeginRead()) Die("begin read");
      auto pages = kobo::ListWatchedPages(db);
      if (!pages) Die(pages.error().Text());
      listed_pages = 0;
      for (std::uint32_t p = 1; p <= pages->page_count(); ++p) listed_pages += pages->Holds(p) ? 1 : 0;
      (void)db.EndRead();
    });
    lists.push_back(l);
    list_ratios.push_back(l / c);
  }
  std::printf("watched pages listed:     %8.1f ms (%zu pages), %.2fx cp (median of pairs)\n", Median(lists) * 1e3,
              listed_pages, Median(list_ratios));
  if (!db.BeginRead()) Die("begin read");
  PrintPlan(db.handle(), kobo::kHighlightedIdsQuery, "highlighted ids");
  PrintPlan(db.handle(), kobo::kBookQuery, "book");
  PrintPlan(db.handle(), kobo::kHighlightsQuery, "highlights");
  (void)db.EndRead();
  ::unlink(cp_copy.c_str());
  return 0;
}
