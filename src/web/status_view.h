// The home page's line about the sync passes, in words a reader takes in at
// a glance, with times relative to the daemon's clock when the page is made.
#pragma once

#include <cstdint>
#include <string>

#include "sync/pass_record.h"

namespace bindle::web {

// How long ago something was, from `seconds` elapsed: "just now" (under 10
// s), "59 seconds ago", "1 minute ago", "3 hours ago", "2 days ago". Empty
// when `seconds` is negative: the clock went back since, and no honest
// distance can be given.
std::string RelativeTime(std::int64_t seconds);

// `unix_seconds` in the device's local zone: "14:03" on the day of `now`,
// "Dec 16, 14:03" on another day of its year, "Dec 16, 2025, 14:03" in
// another year. Empty for times the calendar cannot hold.
std::string ClockTime(std::int64_t unix_seconds, std::int64_t now);

// Why books failed, from the code of the last one's error, in words a
// reader takes in: "the service could not be reached", "the service
// answered with an error", ... Never the error's text, which may quote a
// book.
std::string_view BookFailureReason(ErrorCode code);

// "2 books failed: the service answered with an error" for a pass whose
// books failed alone; empty when none did.
std::string FailedBooksText(const sync::PassRecord& pass);

struct SyncLine {
  std::string text;  // "Last sync 3 minutes ago: 2 books sent"
  std::string when;  // the local time the last pass ended, or empty
  // The service refused the stored token: the device is connected in name
  // only, and the page's status dot must not say all is well.
  bool token_refused = false;
};

// What the home page of a connected device says about the passes at `now`
// (Unix seconds of the daemon's clock).
SyncLine DescribeSync(const sync::SyncStatus& status, std::int64_t now);

}  // namespace bindle::web
