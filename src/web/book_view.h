// The index page's book list, made from the stored per-book sync records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/manager.h"

namespace bindle::web {

// One row of the book list. Title borrows from the record it was made from.
struct BookView {
  std::string_view title;
  std::string authors;          // joined with ", "
  std::int32_t highlight_count = 0;
  std::string last_sync;         // FormatDate(last_sync_ts), or empty
  std::int64_t last_sync_ts = 0;  // newest uploaded highlight, Unix seconds
};

// "Mar 5, 2024": the day of `unix_seconds` in the device's local time zone.
// Empty for 0, negative times and times the calendar cannot hold.
std::string FormatDate(std::int64_t unix_seconds);

// One row per record with a title, newest last_sync_ts first. The rows borrow
// from `device`, which must outlive them.
std::vector<BookView> BookViews(const state::DeviceState& device);

}  // namespace bindle::web
