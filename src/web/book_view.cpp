#include "web/book_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace bindle::web {

std::string FormatDate(std::int64_t unix_seconds) {
  if (unix_seconds <= 0 || unix_seconds > std::numeric_limits<std::time_t>::max()) return {};
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  // English names whatever the process locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (local.tm_mon < 0 || local.tm_mon > 11) return {};
  return fmt::format("{} {}, {:04}", kMonths[local.tm_mon], local.tm_mday,
                     static_cast<std::int64_t>(local.tm_year) + 1900);
}

std::vector<BookView> BookViews(const state::DeviceState& device) {
  std::vector<BookView> views;
  views.reserve(static_cast<std::size_t>(device.books_size()));
  for (const auto& [id, book] : device.books()) {
    if (book.title().empty()) continue;
    BookView view;
    view.Title = book.title();
    for (int i = 0; i < book.authors_size(); ++i) {
      if (i > 0) view.Authors += ", ";
      view.Authors += book.authors(i);
    }
    view.HighlightCount = book.highlight_count();
    view.LastSync = FormatDate(book.last_highlight_ts());
    view.LastSyncTS = book.last_highlight_ts();
    views.push_back(std::move(view));
  }
  std::sort(views.begin(), views.end(),
            [](const BookView& a, const BookView& b) { return a.LastSyncTS > b.LastSyncTS; });
  return views;
}

}  // namespace bindle::web
