// What the sync loop tells the rest of the daemon about its passes: what
// asked for a pass, how the last one ended, whether one runs now and when
// the next timed one is due. The web interface shows it; nothing in the
// sync loop reads it back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace bindle::sync {

// What asked for a pass.
enum class PassReason {
  kStart,           // the daemon started
  kTimer,           // the periodic timer
  kLink,            // the device was just connected to the service
  kWifiUp,          // Wi-Fi came up
  kSyncNow,         // the user pressed "Sync now"
  kLibraryChanged,  // the e-reader wrote its library
  kLibraryBack,     // the library came back after USB storage
  kClockCheck,      // the wall clock was found in the past, and may now be set
};

// "start", "timer", "link", "wifi up", "sync now", "library changed",
// "library back", "clock check": the words logs and /status use.
std::string_view ReasonName(PassReason reason);

// How a pass ended; each has the message of the pass's last log line.
enum class PassEnd {
  kNotAuthenticated,
  kTokenRefreshFailed,
  kCopyDatabaseFailed,
  kOpenDatabaseFailed,
  kQueryBooksFailed,
  kClockBehind,  // the wall clock is before the build date: nothing was sent
  // The service refused the access token on a request of the pass: no
  // further book was sent, and only connecting again helps.
  kTokenRefused,
  kSyncComplete,
};

// "not authenticated, skipping", ..., "sync complete".
std::string_view EndMessage(PassEnd end);

// One pass as the pass itself sees it.
struct PassOutcome {
  PassEnd end = PassEnd::kSyncComplete;
  int books_sent = 0;
  int books_up_to_date = 0;
  int books_failed = 0;
  // What ended the pass early, or the failure to save its book records.
  // A book that failed alone is only counted: its error may quote the book.
  std::optional<Error> error;
  // The code of the last book that failed alone: why, without the book.
  std::optional<ErrorCode> book_failure;
};

// One finished pass. Times are Unix seconds of the daemon's wall clock.
struct PassRecord {
  PassReason reason = PassReason::kStart;
  std::int64_t started = 0;
  std::int64_t ended = 0;
  PassEnd end = PassEnd::kSyncComplete;
  int books_sent = 0;
  int books_up_to_date = 0;
  int books_failed = 0;
  // Set when the pass failed: it ended early on an error, or its book
  // records could not be saved. Books that failed alone do not make the pass
  // fail: they are counted and tried again in the next one.
  bool failed = false;
  std::string error;
  ErrorCode error_code = ErrorCode::kUnknown;
  // The code of the error of the last book that failed alone, when any did.
  std::optional<ErrorCode> book_failure;
};

// True when the service refused the stored tokens (the refresh token, or
// the access token on any request of the pass): only connecting again helps.
bool TokenRefused(const PassRecord& pass);
// True when the library file was not there to read (unmounted while the
// e-reader is USB storage, say).
bool LibraryMissing(const PassRecord& pass);

struct RunningPass {
  PassReason reason = PassReason::kStart;
  std::int64_t started = 0;
};

// Everything at one moment.
struct SyncStatus {
  std::optional<RunningPass> running;
  std::optional<PassRecord> last;
  // Passes ended since the daemon started.
  std::int64_t passes = 0;
  // A request waits to run as soon as the current pass (if any) ends.
  bool pending = false;
  // When the next timer-driven pass is due, Unix seconds; 0 before the timer
  // runs.
  std::int64_t next_timed_pass = 0;
};

// The passes' part of SyncStatus, written by the sync loop's thread and read
// from any. Each change builds a new value and swaps it in under the lock,
// which is held for nothing else.
class PassBoard {
 public:
  PassBoard();

  // The sync loop's thread only.
  void Started(PassReason reason, std::int64_t now) EXCLUDES(mu_);
  void Ended(PassRecord record) EXCLUDES(mu_);

  // Any thread. `running`, `last` and `passes` filled; the rest left as is.
  std::shared_ptr<const SyncStatus> Get() const EXCLUDES(mu_);

 private:
  void Publish(std::shared_ptr<const SyncStatus> next) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<const SyncStatus> status_ GUARDED_BY(mu_);
};

// The record of a pass that ran from `started` to `ended` for `reason`.
PassRecord RecordOf(PassReason reason, std::int64_t started, std::int64_t ended, const PassOutcome& outcome);

}  // namespace bindle::sync
