/*
 * Turns pass reasons and ends into fixed words, sorts finished passes by how they failed, and
 * publishes the running status as snapshots. RecordOf flattens an outcome into a PassRecord, which
 * TokenRefused and LibraryMissing test by end and error code together. Started and Ended each copy
 * the latest snapshot, change the copy and hand it to Publish, so a reader holding an older one
 * never sees it change.
 */
#include "sync/pass_record.h"

#include <utility>

namespace bindle::sync {

std::string_view ReasonName(PassReason reason) {
  switch (reason) {
    case PassReason::kStart: return "start";
    case PassReason::kTimer: return "timer";
    case PassReason::kLink: return "link";
    case PassReason::kWifiUp: return "wifi up";
    case PassReason::kSyncNow: return "sync now";
    case PassReason::kLibraryChanged: return "library changed";
    case PassReason::kLibraryBack: return "library back";
    case PassReason::kClockCheck: return "clock check";
  }
  return "unknown";
}

std::string_view EndMessage(PassEnd end) {
  switch (end) {
    case PassEnd::kNotAuthenticated: return "not authenticated, skipping";
    case PassEnd::kTokenRefreshFailed: return "token refresh failed";
    case PassEnd::kCopyDatabaseFailed: return "copy database failed";
    case PassEnd::kOpenDatabaseFailed: return "open database failed";
    case PassEnd::kQueryBooksFailed: return "query books failed";
    case PassEnd::kClockBehind: return "clock is before the build date";
    case PassEnd::kTokenRefused: return "token refused";
    case PassEnd::kSyncComplete: return "sync complete";
  }
  return "unknown";
}

bool TokenRefused(const PassRecord& pass) {
  const bool token_end = pass.end == PassEnd::kTokenRefreshFailed || pass.end == PassEnd::kTokenRefused;
  // A token refresh can fail with another code, so the end alone does not prove a refusal.
  return pass.failed && token_end && pass.error_code == ErrorCode::kUnauthenticated;
}

bool LibraryMissing(const PassRecord& pass) {
  return pass.failed && pass.end == PassEnd::kCopyDatabaseFailed && pass.error_code == ErrorCode::kNotFound;
}

PassRecord RecordOf(PassReason reason, std::int64_t started, std::int64_t ended, const PassOutcome& outcome) {
  PassRecord record;
  record.reason = reason;
  record.started = started;
  record.ended = ended;
  record.end = outcome.end;
  record.books_sent = outcome.books_sent;
  record.books_up_to_date = outcome.books_up_to_date;
  record.books_failed = outcome.books_failed;
  record.book_failure = outcome.book_failure;
  // Without an error, failed stays false even when books_failed is 3, and error_code keeps
  // kUnknown.
  if (outcome.error) {
    record.failed = true;
    record.error = outcome.error->Text();
    record.error_code = outcome.error->code();
  }
  return record;
}

// Starts from a default status, so Get has a value to return and Started one to copy before any
// pass has run.
PassBoard::PassBoard() : status_(std::make_shared<const SyncStatus>()) {}

void PassBoard::Started(PassReason reason, std::int64_t now) {
  // Get and Publish take the lock separately, so two writers at once could lose a change; the copy
  // relies on there being one writer thread.
  auto next = std::make_shared<SyncStatus>(*Get());
  next->running = RunningPass{reason, now};
  Publish(std::move(next));
}

void PassBoard::Ended(PassRecord record) {
  auto next = std::make_shared<SyncStatus>(*Get());
  next->running.reset();
  next->last = std::move(record);
  ++next->passes;
  Publish(std::move(next));
}

std::shared_ptr<const SyncStatus> PassBoard::Get() const {
  MutexLock lock(mu_);
  return status_;
}

void PassBoard::Publish(std::shared_ptr<const SyncStatus> next) {
  // The old value is released after the lock, by the last reader holding it.
  {
    MutexLock lock(mu_);
    status_.swap(next);
  }
}

}  // namespace bindle::sync
