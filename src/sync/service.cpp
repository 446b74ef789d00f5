#include "sync/service.h"

#include <utility>

#include "auth/jwt.h"
#include "base/heap.h"
#include "kobo/stamp.h"
#include "sync/library_read.h"

namespace bindle::sync {

Service::Service(state::Manager& state, graphql::Client& client, const logging::Logger& root, ServiceOptions options)
    : state_(state),
      client_(client),
      log_(root.Child("sync")),
      options_(std::move(options)),
      scheduler_(options_.interval, options_.clock != nullptr ? *options_.clock : SteadyClock()),
      gate_(options_.library_folder) {}

std::unique_ptr<Service> NewService(state::Manager& state, graphql::Client& client, const logging::Logger& root,
                                    ServiceOptions options) {
  return std::make_unique<Service>(state, client, root, std::move(options));
}

Service::~Service() {
  if (thread_.joinable()) {
    Stop();
    thread_.join();
  }
}

void Service::Start() {
  scheduler_.Run([this] { Run(); });
}

void Service::StartThread() {
  thread_ = std::thread([this] { Start(); });
}

void Service::TriggerSync() {
  if (scheduler_.Trigger()) log_.Info("immediate sync triggered");
}

void Service::WifiUp() {
  log_.Info("sync requested", {logging::String("reason", "wifi up")});
  scheduler_.TriggerAfter(options_.wifi_settle);
}

void Service::LibraryGone() { gate_.SetMounted(false); }

void Service::LibraryBack() {
  forget_memo_ = true;
  gate_.SetMounted(true);
  log_.Info("sync requested", {logging::String("reason", "library back")});
  scheduler_.Trigger();
}

void Service::Stop() { scheduler_.Stop(); }

std::int64_t Service::UnixNow() const {
  if (options_.unix_now) return options_.unix_now();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

void Service::Run() {
  RunPass();
  // Book records are saved in batches during the pass; the pass ends with
  // every one of them in the state file.
  if (Status saved = state_.FlushBookStates(); !saved) {
    log_.Error("failed to save book records", {logging::Err(saved.error())});
  }
  client_.CloseIdleConnections();
  ReleaseFreeHeap();
}

void Service::RunPass() {
  log_.Info("running sync");
  if (!state_.IsAuthenticated()) {
    log_.Info("not authenticated, skipping");
    return;
  }
  if (Status refreshed = EnsureValidToken(); !refreshed) {
    log_.Error("token refresh failed", {logging::Err(refreshed.error())});
    return;
  }
  if (forget_memo_.exchange(false)) memo_.Forget();
  // While the storage is away nothing of it is touched, not even stamped.
  if (Status mounted = gate_.Check(); !mounted) {
    memo_.Forget();
    log_.Error("copy database failed", {logging::Err(mounted.error())});
    return;
  }
  Result<kobo::LibraryStamp> before = kobo::StampLibrary(options_.kobo_database_path);
  if (!before) {
    memo_.Forget();
    log_.Error("copy database failed", {logging::Err(before.error())});
    return;
  }

  // Opened only when the library must be read; its descriptors are closed
  // between reads and when it goes out of scope.
  std::unique_ptr<kobo::Database> db;
  std::optional<LibraryAnswers> fresh;
  const LibraryAnswers* library = memo_.Lookup(*before);
  if (library == nullptr) {
    memo_.Forget();
    Result<std::unique_ptr<kobo::Database>> opened = kobo::OpenDatabase(options_.kobo_database_path);
    if (!opened) {
      log_.Error("open database failed", {logging::Err(opened.error())});
      return;
    }
    db = std::move(*opened);
    auto read = ReadLibrary(*db, gate_, options_.max_read_hold);
    if (!read) {
      log_.Error(read.error().message, {logging::Err(read.error().error)});
      return;
    }
    // Kept for the next pass only if nothing committed while it was read:
    // then it is all of one committed state, the one the stamp names.
    Result<kobo::LibraryStamp> after = kobo::StampLibrary(options_.kobo_database_path);
    if (after && *after == *before) {
      library = &memo_.Remember(std::move(*read), *before);
    } else {
      library = &fresh.emplace(std::move(*read));
    }
  }

  // Read once: every book of this pass uses the token as it stood after the
  // refresh, even if the web interface changes it meanwhile.
  std::shared_ptr<const UserState> user = state_.GetUserState();
  const std::string access_token = user != nullptr ? user->access_token() : std::string();

  for (std::size_t i = 0; i < library->books.size(); ++i) {
    const kobo::Book& book = library->books[i];
    log_.Info("syncing book", {logging::String("title", book.title)});
    if (Status synced = SyncBook(db, access_token, book, library->highlights[i]); !synced) {
      log_.Error("sync book failed", {logging::String("title", book.title), logging::Err(synced.error())});
    }
  }
  log_.Info("sync complete");
}

Status Service::EnsureValidToken() {
  std::shared_ptr<const UserState> user = state_.GetUserState();
  const UserState empty;
  const UserState& tokens = user != nullptr ? *user : empty;
  if (!auth::IsTokenExpired(tokens.access_token(), UnixNow())) return OkStatus();

  log_.Info("access token expired, refreshing");
  Result<graphql::TokenPair> fresh = client_.RefreshToken(tokens.refresh_token());
  if (!fresh) return Error::Wrap("refresh token", std::move(fresh).error());
  // Both values as the service sent them: an empty refresh token replaces
  // the stored one too.
  return state_.SetTokens(fresh->access_token, fresh->refresh_token);
}

}  // namespace bindle::sync
