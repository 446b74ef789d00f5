#include "sync/service.h"

#include <algorithm>
#include <utility>

#include "auth/jwt.h"
#include "base/heap.h"
#include "base/thread_name.h"
#include "base/thread_priority.h"
#include "kobo/stamp.h"
#include "sync/library_read.h"
#include "sync/library_skip.h"

namespace bindle::sync {
namespace {

PassOutcome EndedEarly(PassEnd end, std::optional<Error> error = std::nullopt) {
  PassOutcome outcome;
  outcome.end = end;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

Service::Service(state::Manager& state, graphql::Client& client, const logging::Logger& root,
                 std::chrono::steady_clock::duration interval, ServiceOptions options)
    : state_(state),
      client_(client),
      log_(root.Child("sync")),
      options_(std::move(options)),
      clock_(base::ClockOr(options_.clock)),
      scheduler_(interval, clock_),
      requests_(scheduler_, log_,
                {.wifi_settle = options_.wifi_settle, .linked = [this] { return state_.IsAuthenticated(); }}),
      clock_wait_(options_.clock_retry, [this] { Request(PassReason::kClockCheck); }),
      gate_(options_.library_folder) {}

std::unique_ptr<Service> NewService(state::Manager& state, graphql::Client& client, const logging::Logger& root,
                                    std::chrono::steady_clock::duration interval, ServiceOptions options) {
  return std::make_unique<Service>(state, client, root, interval, std::move(options));
}

Service::~Service() {
  if (thread_.joinable()) {
    Stop();
    thread_.join();
  }
}

void Service::Start() {
  scheduler_.Run([this](PassReason reason) { Run(reason); });
}

void Service::StartThread() {
  thread_ = std::thread([this] {
    NameThisThread("sync");
    // Everything a pass does runs here or on threads started from here,
    // which inherit the priority: a page turn never waits for a pass.
    if (Status lowered = LowerThisThreadPriority(); !lowered) {
      log_.Warn("failed to lower sync priority", {logging::Err(lowered.error())});
    }
    Start();
  });
}

schedule::RequestOutcome Service::Request(PassReason reason) {
  if (reason == PassReason::kWifiUp) clock_retries_ = 0;
  if (reason == PassReason::kLibraryBack) {
    forget_memo_ = true;
    gate_.SetMounted(true);
  }
  return requests_.Ask(reason);
}

void Service::LibraryGone() { gate_.SetMounted(false); }

void Service::Stop() { scheduler_.Stop(); }

std::int64_t Service::UnixNow() const {
  return base::UnixSeconds(clock_);
}

void Service::Run(PassReason reason) {
  const std::int64_t started = UnixNow();
  board_.Started(reason, started);
  PassOutcome outcome = RunPass();
  if (outcome.end != PassEnd::kSyncComplete && outcome.end != PassEnd::kTokenRefused) {
    // A pass that ended before its books wrote no book record, but an
    // earlier pass's failed save is tried again.
    if (Status saved = state_.FlushBookStates(); !saved) {
      log_.Error("failed to save book records", {logging::Err(saved.error())});
    }
  }
  board_.Ended(RecordOf(reason, started, UnixNow(), outcome));
  client_.CloseIdleConnections();
  // A pass that found every book as the last one left (its answers reused,
  // nothing asked of the service) freed little, and handing the heap back
  // costs as much as the rest of such a pass.
  if (std::exchange(heap_to_release_, false)) ReleaseFreeHeap();
}

SyncStatus Service::GetStatus() const {
  SyncStatus status = *board_.Get();
  const schedule::Scheduler::Outlook outlook = scheduler_.Look();
  status.pending = outlook.pending;
  if (outlook.next_tick != base::Clock::SteadyTime::max()) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(outlook.next_tick - clock_.Steady());
    status.next_timed_pass = UnixNow() + std::max<std::int64_t>(wait.count(), 0);
  }
  return status;
}

PassOutcome Service::RunPass() {
  log_.Info("running sync");
  // A pass logs two lines a book: they reach the log in a few writes, all of
  // them by the time this returns; a warning or an error goes out at once.
  const logging::LineHold held = log_.HoldLines();
  if (!state_.IsAuthenticated()) {
    log_.Info("not authenticated, skipping");
    return EndedEarly(PassEnd::kNotAuthenticated);
  }
  if (!ClockIsSet()) {
    return EndedEarly(PassEnd::kClockBehind,
                      Error(ErrorCode::kInvalidArgument, "the wall clock is before the build date"));
  }
  if (Status refreshed = EnsureValidToken(); !refreshed) {
    log_.Error("token refresh failed", {logging::Err(refreshed.error())});
    return EndedEarly(PassEnd::kTokenRefreshFailed, std::move(refreshed).error());
  }
  if (forget_memo_.exchange(false)) memo_.Forget();
  // While the storage is away nothing of it is touched, not even stamped.
  if (Status mounted = gate_.Check(); !mounted) {
    memo_.Forget();
    log_.Error("copy database failed", {logging::Err(mounted.error())});
    return EndedEarly(PassEnd::kCopyDatabaseFailed, std::move(mounted).error());
  }
  Result<kobo::LibraryStamp> before = kobo::StampLibrary(options_.kobo_database_path);
  if (!before) {
    memo_.Forget();
    log_.Error("copy database failed", {logging::Err(before.error())});
    return EndedEarly(PassEnd::kCopyDatabaseFailed, std::move(before).error());
  }

  // Opened only when the library must be read; its descriptors are closed
  // between reads and when it goes out of scope.
  std::unique_ptr<kobo::Database> db;
  const auto open = [&]() -> Result<kobo::Database*> {
    if (!db) {
      ASSIGN_OR_RETURN(db, kobo::OpenDatabase(options_.kobo_database_path, clock_));
    }
    return db.get();
  };
  std::optional<kobo::WalMark> mark;
  const LibraryAnswers* library = memo_.Lookup(*before);
  if (library == nullptr) {
    // Taken before any read of this pass, so that every read covers it.
    mark = kobo::MarkWal(options_.kobo_database_path);
    library = ReuseHighlights(memo_, options_.kobo_database_path, open, gate_, *before, mark);
  }
  if (library == nullptr) {
    memo_.Forget();
    if (Result<kobo::Database*> opened = open(); !opened) {
      log_.Error("open database failed", {logging::Err(opened.error())});
      return EndedEarly(PassEnd::kOpenDatabaseFailed, std::move(opened).error());
    }
    heap_to_release_ = true;
    auto read = ReadLibrary(*db, gate_, options_.max_read_hold);
    if (!read) {
      log_.Error(std::string(EndMessage(read.error().end)), {logging::Err(read.error().error)});
      return EndedEarly(read.error().end, std::move(read.error().error));
    }
    // Kept for the next pass only if nothing committed while it was read:
    // then it is all of one committed state, the one the stamp names.
    Result<kobo::LibraryStamp> after = kobo::StampLibrary(options_.kobo_database_path);
    if (after && *after == *before) {
      library = &memo_.Remember(std::move(*read), *before);
    } else {
      library = &memo_.Keep(std::move(*read));
    }
    WatchHighlights(memo_, *db, gate_, mark);
  }

  // Read once: every book of this pass uses the token as it stood after the
  // refresh, even if the web interface changes it meanwhile.
  std::shared_ptr<const UserState> user = state_.GetUserState();
  const std::string access_token = user != nullptr ? user->access_token() : std::string();

  // Each book's record is looked up to learn that it is as recorded, a
  // cache miss or more a book on a slow core: a pass over the listing whose
  // every book was found as recorded against these same records skips that.
  // Held weakly: an upload's save must be free to drop the records it
  // replaces rather than hold two maps.
  std::weak_ptr<const state::DeviceState> records;
  bool checked = false;
  {
    std::shared_ptr<const state::DeviceState> current = state_.GetDeviceState();
    checked = library->listing != 0 && library->listing == checked_listing_ && checked_records_.lock() == current;
    records = current;
  }
  bool all_as_recorded = true;
  PassOutcome outcome;
  bool token_refused = false;
  for (std::size_t i = 0; i < library->books.size() && !token_refused; ++i) {
    const kobo::Book& book = library->books[i];
    log_.Info("syncing book", {logging::String("title", book.title)});
    Result<BookSynced> synced = SyncBook(db, access_token, book, library->highlights[i], checked);
    if (!synced || *synced != BookSynced::kAsRecorded) all_as_recorded = false;
    if (!synced) {
      log_.Error("sync book failed", {logging::String("title", book.title), logging::Err(synced.error())});
      // The service refused the token itself: every further book would be
      // refused as well. The book's record is as it was, so it and the
      // books after it are sent once the device is connected again.
      if (synced.error().code() == ErrorCode::kUnauthenticated) {
        token_refused = true;
      } else {
        ++outcome.books_failed;
        outcome.book_failure = synced.error().code();
      }
    } else if (*synced == BookSynced::kSent) {
      ++outcome.books_sent;
    } else {
      ++outcome.books_up_to_date;
    }
  }
  // Every lookup of the pass was made in `records` only if they are still
  // the ones published (records are replaced, never changed in place).
  if (all_as_recorded && !token_refused) {
    std::shared_ptr<const state::DeviceState> current = state_.GetDeviceState();
    if (records.lock() == current) {
      checked_records_ = current;
      checked_listing_ = library->listing;
    }
  }
  db.reset();
  // Every request of the pass is made: the connection's TLS state and
  // trusted roots go before the final save builds the state file's bytes.
  client_.CloseIdleConnections();
  // Book records are saved in batches during the pass; the pass is over
  // only once every one of them is in the state file, so that neither a
  // reader of that file nor a crash sees a finished pass without them.
  Status saved = state_.FlushBookStates();
  if (!saved) log_.Error("failed to save book records", {logging::Err(saved.error())});
  if (token_refused) {
    // Not the book's error, which may quote the book: the record is shown.
    Error refused(ErrorCode::kUnauthenticated, "the service refused the access token");
    log_.Error(std::string(EndMessage(PassEnd::kTokenRefused)), {logging::Err(refused)});
    outcome.end = PassEnd::kTokenRefused;
    outcome.error = std::move(refused);
    return outcome;
  }
  if (!saved) outcome.error = std::move(saved).error();
  log_.Info("sync complete");
  return outcome;
}

Status Service::EnsureValidToken() {
  std::shared_ptr<const UserState> user = state_.GetUserState();
  const UserState empty;
  const UserState& tokens = user != nullptr ? *user : empty;
  if (!auth::IsTokenExpired(tokens.access_token(), UnixNow())) return OkStatus();

  log_.Info("access token expired, refreshing");
  heap_to_release_ = true;
  Result<graphql::TokenPair> fresh = client_.RefreshToken(tokens.refresh_token());
  if (!fresh) return Error::Wrap("refresh token", std::move(fresh).error());
  // Both values as the service sent them: an empty refresh token replaces
  // the stored one too.
  return state_.SetTokens(fresh->access_token, fresh->refresh_token);
}

}  // namespace bindle::sync
