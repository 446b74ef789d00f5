#include "web/book_view.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

namespace bindle::web {
namespace {

// `value` in decimal, zero-padded to at least `width` digits.
void AppendNumber(std::string& out, std::int64_t value, std::size_t width) {
  char digits[24];
  const std::size_t size = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  if (size < width) out.append(width - size, '0');
  out.append(digits, size);
}

}  // namespace

std::string FormatDate(std::int64_t unix_seconds) {
  if (unix_seconds <= 0 || unix_seconds > std::numeric_limits<std::time_t>::max()) return {};
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  // English names whatever the process locale.
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (local.tm_mon < 0 || local.tm_mon > 11) return {};
  // Written by hand: this runs once per listed book on every home page, and
  // the text fits a string's inline buffer, so it allocates nothing.
  std::string text(kMonths[local.tm_mon]);
  text += ' ';
  AppendNumber(text, local.tm_mday, 1);
  text += ", ";
  AppendNumber(text, static_cast<std::int64_t>(local.tm_year) + 1900, 4);
  return text;
}

std::vector<BookView> BookViews(const state::DeviceState& device) {
  // Sorted as pointers to the records, then each row built once in place.
  std::vector<const state::BookState*> records;
  records.reserve(static_cast<std::size_t>(device.books_size()));
  for (const auto& [id, book] : device.books()) {
    if (!book.title().empty()) records.push_back(&book);
  }
  std::sort(records.begin(), records.end(), [](const state::BookState* a, const state::BookState* b) {
    return a->last_highlight_ts() > b->last_highlight_ts();
  });

  std::vector<BookView> views(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const state::BookState& book = *records[i];
    BookView& view = views[i];
    view.title = book.title();
    for (int a = 0; a < book.authors_size(); ++a) {
      if (a > 0) view.authors += ", ";
      view.authors += book.authors(a);
    }
    view.highlight_count = book.highlight_count();
    view.last_sync = FormatDate(book.last_highlight_ts());
    view.last_sync_ts = book.last_highlight_ts();
  }
  return views;
}

}  // namespace bindle::web
