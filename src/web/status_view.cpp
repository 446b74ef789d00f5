/*
 * Words the state of the sync passes for people. DescribeSync picks the sentence: a pass under way
 * comes first, then no usable result, then a missing library, then the last pass's outcome, which
 * FailurePhrase or BooksPhrase words. FailedBooksText also supplies the error text of the JSON
 * status, so both give the same reason for failed books.
 */
#include "web/status_view.h"

#include <ctime>
#include <limits>
#include <string_view>

namespace bindle::web {
namespace {

std::string Count(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A pass that recorded no book failure code is treated as kUnknown, which reads "an error, see the
// logs".
std::string WithReason(std::string text, const sync::PassRecord& pass) {
  text += ": ";
  text += BookFailureReason(pass.book_failure.value_or(ErrorCode::kUnknown));
  return text;
}

// What the books of a pass that ran to its end came to.
std::string BooksPhrase(const sync::PassRecord& pass) {
  // Sent books lead and failures follow: 3 sent and 2 failed on the network gives "3 books sent, 2
  // failed: the service could not be reached".
  if (pass.books_sent > 0) {
    std::string text = Count(pass.books_sent, "book sent", "books sent");
    if (pass.books_failed > 0) text = WithReason(text + ", " + std::to_string(pass.books_failed) + " failed", pass);
    return text;
  }
  // Failures are tested before up-to-date books; otherwise 5 up to date and 1 failed would read
  // "everything up to date".
  if (pass.books_failed > 0) return FailedBooksText(pass);
  if (pass.books_up_to_date > 0) return "everything up to date";
  return "no highlights to send";
}

// Why a pass failed, for someone who has never seen a log line. The codes
// decide; the error's text may change with the service's wording.
std::string_view FailurePhrase(const sync::PassRecord& pass) {
  // There is no default label, so a compiler's switch warning can point out an end that has no
  // case here.
  switch (pass.end) {
    case sync::PassEnd::kTokenRefused:
    case sync::PassEnd::kTokenRefreshFailed:
      if (sync::TokenRefused(pass)) return "the service refused the stored token \u2014 connect again";
      if (pass.error_code == ErrorCode::kNetwork) return "the service could not be reached";
      return "the service answered with an error";
    case sync::PassEnd::kCopyDatabaseFailed:
    case sync::PassEnd::kOpenDatabaseFailed:
    case sync::PassEnd::kQueryBooksFailed:
      return "the library could not be read";
    case sync::PassEnd::kClockBehind:
      return "the device's clock is not set yet";
    // DescribeSync calls this for failed passes only, so this end here means the pass finished but
    // is still marked failed.
    case sync::PassEnd::kSyncComplete:
      return "the book records could not be saved";
    case sync::PassEnd::kNotAuthenticated:
      break;
  }
  return "an error, see the logs";
}

}  // namespace

std::string_view BookFailureReason(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNetwork: return "the service could not be reached";
    case ErrorCode::kProtocol: return "the service answered with an error";
    case ErrorCode::kUnauthenticated: return "the service refused the stored token";
    case ErrorCode::kBusy: return "the library was busy";
    case ErrorCode::kIo:
    case ErrorCode::kCorruption:
    case ErrorCode::kNotFound:
    case ErrorCode::kPermissionDenied:
      return "a file could not be read or written";
    case ErrorCode::kInvalidArgument:
    case ErrorCode::kUnknown:
      break;
  }
  return "an error, see the logs";
}

std::string FailedBooksText(const sync::PassRecord& pass) {
  // Empty, not "0 books failed": StatusJson calls this for every pass that did not fail and uses
  // the result as its error text.
  if (pass.books_failed <= 0) return {};
  return WithReason(Count(pass.books_failed, "book failed", "books failed"), pass);
}

std::string RelativeTime(std::int64_t seconds) {
  // A negative age arises when the clock was set back after the pass; callers leave the age out on
  // an empty result.
  if (seconds < 0) return {};
  if (seconds < 10) return "just now";
  if (seconds < 60) return Count(seconds, "second ago", "seconds ago");
  // Division rounds down, so 119 seconds is "1 minute ago" and 7199 seconds is "1 hour ago".
  if (seconds < 3600) return Count(seconds / 60, "minute ago", "minutes ago");
  if (seconds < 86400) return Count(seconds / 3600, "hour ago", "hours ago");
  return Count(seconds / 86400, "day ago", "days ago");
}

std::string ClockTime(std::int64_t unix_seconds, std::int64_t now) {
  // time_t may be narrower than 64 bits, and the cast below would then change a larger value.
  if (unix_seconds < 0 || unix_seconds > std::numeric_limits<std::time_t>::max()) return {};
  std::tm when{};
  std::tm today{};
  const std::time_t when_t = static_cast<std::time_t>(unix_seconds);
  const std::time_t now_t = static_cast<std::time_t>(now);
  if (localtime_r(&when_t, &when) == nullptr || localtime_r(&now_t, &today) == nullptr) return {};
  if (when.tm_mon < 0 || when.tm_mon > 11) return {};
  // English month names whatever the process locale.
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text;
  // The date appears only when it differs from today's, in local time: "09:05" today, "Mar 4,
  // 09:05" earlier this year, "Mar 4, 2023, 09:05" in another year. The year is compared too, as
  // the same day number recurs every year.
  if (when.tm_year != today.tm_year || when.tm_yday != today.tm_yday) {
    text += kMonths[when.tm_mon];
    text += " " + std::to_string(when.tm_mday) + ", ";
    if (when.tm_year != today.tm_year) text += std::to_string(static_cast<std::int64_t>(when.tm_year) + 1900) + ", ";
  }
  const auto two_digits = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  text += two_digits(when.tm_hour) + ":" + two_digits(when.tm_min);
  return text;
}

SyncLine DescribeSync(const sync::SyncStatus& status, std::int64_t now) {
  SyncLine line;
  // A pending pass counts as running, so the previous result is hidden as soon as a new pass is
  // due.
  if (status.running || status.pending) {
    line.text = "Syncing\u2026";
    return line;
  }
  // A pass that found no token ran before this device was connected; the
  // connection asked for the pass that will count.
  if (!status.last || status.last->end == sync::PassEnd::kNotAuthenticated) {
    line.text = "No sync yet";
    return line;
  }
  const sync::PassRecord& pass = *status.last;
  // The age counts from the pass's end, not its start.
  const std::string ago = RelativeTime(now - pass.ended);
  line.when = ClockTime(pass.ended, now);
  if (sync::LibraryMissing(pass)) {
    line.text = "Library not available (USB storage?)";
    if (!ago.empty()) line.text += " \u2014 tried " + ago;
    return line;
  }
  // Gives, for example, "Last sync 3 minutes ago: 2 books sent", or "Last sync: 2 books sent" when
  // the age is unknown.
  line.text = pass.failed ? "Last sync failed" : "Last sync";
  if (!ago.empty()) line.text += " " + ago;
  line.text += ": ";
  line.text += pass.failed ? std::string(FailurePhrase(pass)) : BooksPhrase(pass);
  line.token_refused = sync::TokenRefused(pass);
  return line;
}

}  // namespace bindle::web
