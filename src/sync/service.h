// The sync engine: one background loop that runs a sync pass at start, on a
// periodic timer and on request. A pass refreshes the access token when it
// is about to expire, reads the e-reader's library in place and uploads the
// highlights of every book that changed since its last upload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/build_info.h"
#include "base/result.h"
#include "graphql/client.h"
#include "kobo/gate.h"
#include "kobo/reader.h"
#include "logging/logger.h"
#include "schedule/clock_step.h"
#include "schedule/pass_requests.h"
#include "schedule/scheduler.h"
#include "state/manager.h"
#include "sync/library_memo.h"
#include "sync/pass_record.h"

namespace bindle::sync {

// How many times a pass that found the wall clock before the build date is
// tried again, each once the clock is set or a minute has passed. Wi-Fi
// coming up allows as many again.
inline constexpr int kClockRetries = 5;

struct ServiceOptions {
  // How long after Wi-Fi comes up its pass waits (RequestOptions::wifi_settle).
  std::chrono::steady_clock::duration wifi_settle{};
  // Steady time for the scheduler, wall time for token expiry, resolution
  // times and the check against `built`; nullptr is the system's clock.
  const base::Clock* clock = nullptr;
  std::int64_t built = kBuildTime;
  // The longest wait for the clock to be set before such a pass runs again.
  // Required: with zero such a pass runs again at once, kClockRetries times.
  std::chrono::milliseconds clock_retry{};
  // The e-reader's library, read in place. Required: with it empty every
  // pass fails at its first read.
  std::string kobo_database_path;
  // The folder whose storage holds the library; names it in the error of a
  // pass asked for while it is not mounted.
  std::string library_folder;
  // The longest a read of the library holds one committed state between
  // two books. Required: with zero each book is read in a read of its own.
  std::chrono::steady_clock::duration max_read_hold{};
};

// Borrows the state store and the API client, which must outlive it. Passes
// run one at a time on the thread that calls Start (or the Service's own,
// StartThread); Request, LibraryGone and Stop may be called from any thread.
class Service {
 public:
  // `interval` is the time between timer-driven passes; the scheduler takes
  // anything under a millisecond as one.
  Service(state::Manager& state, graphql::Client& client, const logging::Logger& root,
          std::chrono::steady_clock::duration interval, ServiceOptions options);
  // Stops and joins the thread StartThread started, after its current pass.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs one pass at once and then one per timer tick or trigger, on the
  // calling thread, until Stop() (which the daemon never calls).
  void Start();
  // Runs Start on a thread the Service owns and returns at once. That
  // thread, and every thread a pass starts, runs at the lowest CPU and I/O
  // priority. Call at most once, and not together with Start.
  void StartThread();
  // Asks for a pass for `reason`: every request comes through here, and
  // schedule::kRequestRules says how each reason is treated (its delay,
  // whether it needs a linked device) and how it is logged. What a request
  // tells of the world is taken first, whatever becomes of the request:
  // kWifiUp allows as many clock retries again; kLibraryBack (the storage is
  // back, possibly rewritten by a computer) lets passes read the library
  // again and forgets what the last pass read. Any thread; never blocks.
  schedule::RequestOutcome Request(PassReason reason);
  // The library's storage went (USB storage, say): no pass touches it until
  // Request(PassReason::kLibraryBack), and a read under way is interrupted.
  // Any thread; never blocks for long.
  void LibraryGone();
  // Makes Start return after its current pass.
  void Stop();

  // One sync pass, recorded for GetStatus. Every failure is logged; none
  // ends the loop. Start calls it with what asked for the pass; tests drive
  // single passes through it. Afterwards the client's connection is closed
  // and, after a pass that read the library or asked the service, the freed
  // heap handed back to the system, so the daemon waits for the next pass at
  // its idle size.
  void Run(PassReason reason = PassReason::kTimer);

  // The last pass, the running one and what waits. Any thread; never waits
  // for a pass.
  SyncStatus GetStatus() const;

 private:
  // The pass itself; its last log line comes after its book records are
  // saved.
  PassOutcome RunPass();
  // False, logged and with a retry arranged (a bounded number of times),
  // when the wall clock is so far before the build date that every
  // certificate would look not yet valid.
  bool ClockIsSet();
  // Refreshes the stored tokens when the access token has under five
  // minutes to live.
  Status EnsureValidToken();
  // Uploads all highlights of `book` when their count or newest creation
  // time differs from its sync record, then records what was uploaded.
  // `summary` is what this pass (or an earlier one, of the same committed
  // state) read of the book's highlights, or empty when that failed; when
  // `checked`, a summary was found to match the book's record, which has
  // not changed since. The highlights themselves are read in a short read
  // of their own, closed before the upload.
  enum class BookSynced {
    kAsRecorded,  // the summary matches the record: nothing read
    kUpToDate,    // the highlights read match the record
    kSent,
  };
  Result<BookSynced> SyncBook(std::unique_ptr<kobo::Database>& db, std::string_view access_token,
                              const kobo::Book& book, const std::optional<HighlightSummary>& summary,
                              bool checked);
  // The title, authors and ISBN to send for `book`: the stored ones, else the
  // service's resolution (cached in `record` and the store), else the
  // e-reader's own. Fails only when the service refuses the access token
  // (kUnauthenticated).
  Result<graphql::BookFilter> ResolveBookFilter(std::string_view access_token, const kobo::Book& book,
                                                std::optional<BookState>& record);
  std::int64_t UnixNow() const;

  state::Manager& state_;
  graphql::Client& client_;
  const logging::Logger log_;
  const ServiceOptions options_;
  const base::Clock& clock_;
  schedule::Scheduler scheduler_;
  schedule::PassRequests requests_;
  PassBoard board_;
  // Asks for a pass once a wall clock found in the past is set.
  schedule::ClockStepWait clock_wait_;
  std::atomic<int> clock_retries_{0};
  // The last pass's library answers; only the pass's own thread touches it.
  LibraryMemo memo_;
  // Whether the pass under way read the library in full, read a book's
  // highlights or asked the service anything: then it freed enough for the
  // heap to be handed back. The pass thread's alone.
  bool heap_to_release_ = false;
  // The book records against which every book of listing checked_listing_
  // was last found as recorded: while both stand, a pass over that listing
  // looks up no record. Weak, so that records replaced since are freed.
  std::weak_ptr<const state::DeviceState> checked_records_;
  std::uint64_t checked_listing_ = 0;
  // Set by LibraryBack: the pass thread forgets memo_ at its next pass.
  std::atomic<bool> forget_memo_{false};
  kobo::LibraryGate gate_;
  // The loop's thread when StartThread made it. Last, so that it starts
  // after every other member and is joined before any of them goes.
  std::thread thread_;
};

// The entry's constructor.
std::unique_ptr<Service> NewService(state::Manager& state, graphql::Client& client, const logging::Logger& root,
                                    std::chrono::steady_clock::duration interval, ServiceOptions options);

}  // namespace bindle::sync
