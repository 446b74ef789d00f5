// The pages as the server sends them, compared byte for byte with the same
// templates expanded through ctemplate's own TemplateDictionary, filled the
// plain way from the same records. The server fills its pages through a
// lighter path of its own; these tests keep that path from changing a byte.
#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_dictionary.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "web/embedded_templates.h"
#include "web/pages.h"
#include "web/web_harness.h"

namespace bindle::web {
namespace {

using ::testing::HasSubstr;

// Names the first differing byte, with some context, instead of printing
// two pages of hundreds of kilobytes.
void ExpectSamePage(const std::string& actual, const std::string& expected) {
  // The overload with both end iterators stops at the end of the shorter page, so a page that is
  // only a prefix of the other still counts as different: equality needs both iterators at their
  // ends.
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return;
  const std::size_t at = static_cast<std::size_t>(a - actual.begin());
  // Starts the excerpt up to 80 bytes before the difference, without wrapping below zero: at 200
  // gives 120, at 30 gives 0. As `at` is never past the end of either page, `from` is a valid
  // start for both substr calls.
  const std::size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << "pages differ at byte " << at << " of " << actual.size() << " (expected " << expected.size()
                << ")\n  actual:   ..." << actual.substr(from, 160) << "\n  expected: ..." << expected.substr(from, 160);
}

// Expands an embedded template with a ctemplate dictionary. A failed render is recorded as a test
// failure and gives an empty page, so the caller's comparison still runs and fails too.
std::string Rendered(const std::string& name, const ctemplate::TemplateDictionary& data) {
  Result<std::string> page = RenderPage(EmbeddedTemplate, name, data);
  EXPECT_TRUE(page) << page.error().Text();
  return page ? *page : std::string();
}

// "Mar 5, 2024" through strftime, in the process's "C" locale.
std::string ReferenceDate(std::int64_t ts) {
  // Zero and negative times count as no date. The empty string makes the caller leave the row's
  // date section hidden.
  if (ts <= 0) return {};
  const std::time_t when = static_cast<std::time_t>(ts);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char month[8];
  std::strftime(month, sizeof month, "%b", &local);
  // The day goes through to_string because strftime's %d would pad it to "05". tm_year counts from
  // 1900, so 124 becomes 2024.
  return std::string(month) + " " + std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

// The home page from `device` (nullptr: not connected). Books with equal
// times come in no fixed order, so the states below give every book its own.
std::string ReferenceIndex(const state::DeviceState* device, bool dev_mode, const std::string& connect_url) {
  ctemplate::TemplateDictionary data("index");
  data.SetValue("Version", "abc1234");
  data.SetValue("ConnectURL", connect_url);
  data.SetValue("DeviceName", std::string(kDeviceHost) + ".local");
  data.SetValue("Separator", " \u00b7 ");
  if (dev_mode) data.ShowSection("DevMode");
  // Without a connection the page ignores the device's books, so the function returns before it
  // collects them.
  if (device == nullptr) {
    data.ShowSection("NotConnected");
    return Rendered("index.html", data);
  }
  data.ShowSection("IsConnected");
  data.SetValue("SyncText", "No sync yet");  // the harness reports no pass
  // Pointers into the device's own map: they stay valid because the map is not changed while the
  // page is built.
  std::vector<const state::BookState*> books;
  for (const auto& [id, book] : device->books()) {
    // A record without a title gets no row, and does not keep the page from saying that there are
    // no books. A title of spaces is not empty and stays.
    if (!book.title().empty()) books.push_back(&book);
  }
  // Newest first. The undated book, with time 0, comes after all positive times, and the one at
  // -86400 after that.
  std::sort(books.begin(), books.end(), [](const state::BookState* a, const state::BookState* b) {
    return a->last_highlight_ts() > b->last_highlight_ts();
  });
  data.ShowSection(books.empty() ? "NoBooks" : "HasBooks");
  for (const state::BookState* book : books) {
    ctemplate::TemplateDictionary* row = data.AddSectionDictionary("Books");
    std::string authors;
    // The separator goes before every name but the first, and empty names count: {"", ""} joins to
    // ", ", which is not empty, so the row still shows its authors section.
    for (int i = 0; i < book->authors_size(); ++i) authors += (i > 0 ? ", " : "") + book->authors(i);
    row->SetValue("Title", book->title());
    row->SetValue("Authors", authors);
    if (!authors.empty()) row->ShowSection("HasAuthors");
    row->SetIntValue("HighlightCount", book->highlight_count());
    // Only a count of exactly 1 is singular; 0 reads "0 highlights".
    row->SetValue("Plural", book->highlight_count() == 1 ? "" : "s");
    const std::string date = ReferenceDate(book->last_highlight_ts());
    row->SetValue("LastSync", date);
    if (!date.empty()) row->ShowSection("HasLastSync");
  }
  return Rendered("index.html", data);
}

state::BookState Book(std::string title, std::vector<std::string> authors, std::int32_t count, std::int64_t ts) {
  state::BookState book;
  book.set_title(std::move(title));
  for (std::string& author : authors) book.add_authors(std::move(author));
  book.set_highlight_count(count);
  book.set_last_highlight_ts(ts);
  return book;
}

// A library's worth of records, with the awkward ones mixed in.
state::DeviceState LargeDevice() {
  state::DeviceState device;
  auto& books = *device.mutable_books();
  // The generated books run through 0 to 3 authors and counts from 0 to 40. Their times lie 15731
  // seconds apart, so no two are equal.
  for (int b = 0; b < 2000; ++b) {
    std::vector<std::string> authors;
    for (int a = 0; a < b % 4; ++a) authors.push_back("Author " + std::to_string((b + a * 31) % 700));
    books["book-" + std::to_string(b)] =
        Book("Book " + std::to_string(b) + ": A Long and Winding Title About Things", std::move(authors), b % 41,
             1704067200 + static_cast<std::int64_t>(b) * 15731);
  }
  // The braces in the title must come out as plain text, as a value is not expanded again. Its
  // time and the next ones, 1709681400 to 1709681403, fall between book-356 (1709667436) and
  // book-357 (1709683167), so the order stays unambiguous.
  books["escapes"] = Book("<b>Tom & \"Jerry\"</b> 'quoted' {{Title}}", {"<i>A</i> & B", "C \"D\""}, 1, 1709681400);
  books["unicode"] = Book("Die Stra\u00dfe \u00b7 caf\u00e9 \U0001F4DA", {"\u00c9mile"}, 2, 1709681401);
  books["undated"] = Book("Undated", {"Someone"}, 7, 0);
  books["before-epoch"] = Book("Before the epoch", {}, 3, -86400);
  books["far-future"] = Book("Far future", {}, 4, 253402300800);  // the year 10000
  books["untitled"] = Book("", {"Hidden Author"}, 5, 1709681402);
  // Two spaces are a title and two empty names are an author list, so this row appears, while
  // "untitled" above must not.
  books["spaces"] = Book("  ", {"", ""}, 6, 1709681403);
  return device;
}

class PageBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone other than UTC makes a day taken in the wrong zone visible: 1709681400 is 23:30 on
    // Mar 5 in UTC but 00:30 on Mar 6 in Berlin.
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r need not look at TZ again by itself, so the change is applied here.
    tzset();
  }
  // A server whose store holds `device`, loaded from its file as at start.
  std::unique_ptr<Harness> Serve(const state::DeviceState& device) {
    // Several tests call this once per case on the same folder, so it is emptied first, or files
    // of an earlier server would be found by the next one. The earlier server must be gone by
    // then.
    fs::remove_all(state_dir_.path());
    fs::create_directory(state_dir_.path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Load reads it.
    std::ofstream(state_dir_ / "state", std::ios::binary) << device.SerializeAsString();
    auto web = std::make_unique<Harness>(state_dir_.path());
    EXPECT_TRUE(web->store().Load());
    return web;
  }

  std::string Get(Harness& web, const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Result page = web.Client().Get(path, headers);
    if (!page) {
      ADD_FAILURE() << httplib::to_string(page.error());
      return {};
    }
    EXPECT_EQ(page->status, 200);
    return page->body;
  }

  const support::TempDir state_dir_;
};

TEST_F(PageBytesTest, HomePageOfALargeLibrary) {
  const state::DeviceState device = LargeDevice();
  auto web = Serve(device);
  ASSERT_TRUE(web->store().SetTokens("access", "refresh"));
  const std::string page = Get(*web, "/");
  const std::string expected = ReferenceIndex(&device, false, "");
  // Makes sure that the comparison really covers a large page, and not two short ones that happen
  // to agree.
  ASSERT_GT(expected.size(), 300'000u);
  EXPECT_THAT(expected, HasSubstr("&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;quoted&#39; {{Title}}"));
  ExpectSamePage(page, expected);
  // A byte range is answered from the page rendered whole instead of sent
  // as it is written.
  ExpectSamePage(Get(*web, "/", {{"Range", "bytes=0-"}}), expected);
}

TEST_F(PageBytesTest, HomePageEdgeStates) {
  // One record, but none that can be shown: the page must take its empty state from the titled
  // books and not from the size of the map.
  state::DeviceState untitled_only;
  (*untitled_only.mutable_books())["x"] = Book("", {"Nobody"}, 1, 1709681400);
  state::DeviceState few;
  auto& books = *few.mutable_books();
  books["one"] = Book("One & only", {"Ann"}, 1, 1709681400);
  books["two"] = Book("Two", {"Ann", "Bo", "Cy"}, 0, 1704794400);
  books["none"] = Book("No date", {}, 2, 0);

  struct Case {
    const char* name;
    // A null device means an empty store, not a missing connection; `connected` decides that
    // separately.
    const state::DeviceState* device;
    bool connected;
    bool dev_mode;
  } cases[] = {
      {"not connected, records left over, dev mode", &few, false, true},
      {"connected, no records", nullptr, true, false},
      {"connected, only untitled records", &untitled_only, true, true},
      {"connected, a few records", &few, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const state::DeviceState empty;
    const state::DeviceState& device = c.device ? *c.device : empty;
    auto web = Serve(device);
    if (c.connected) {
      ASSERT_TRUE(web->store().SetTokens("access", "refresh"));
    }
    auto dev = std::make_shared<state::DevConfig>();
    dev->set_dev_mode(c.dev_mode);
    dev->set_connect_url("http://dev.test/?a=1&b=\"2\"");
    ASSERT_TRUE(web->store().SetDevConfig(dev));
    const std::string connect_url = web->config().GetConnectURL();
    // The reference gets no device when not connected, although the store does hold the records of
    // `few`, so leftovers on the page would show as a difference.
    ExpectSamePage(Get(*web, "/"), ReferenceIndex(c.connected ? &device : nullptr, c.dev_mode, connect_url));
  }
}

TEST_F(PageBytesTest, LogsPage) {
  // Each text pairs by index with the lines expected below. Line feeds at the end add no lines, an
  // empty line in the middle stays, and a "\r" stays part of its line. Three line feeds alone give
  // one empty line, an empty file none.
  const std::string texts[] = {"", "\n\n\n", "one line", "first\n\nthird <script>&\"'\r\nfourth\n\n"};
  const std::vector<std::vector<std::string>> newest_first = {
      {}, {""}, {"one line"}, {"fourth", "third <script>&\"'\r", "", "first"}};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    auto web = Serve({});
    // Opening truncates the file, so it holds just this text whatever the server has logged so
    // far.
    std::ofstream(web->dir() / "logs", std::ios::binary) << texts[i];
    ctemplate::TemplateDictionary data("logs");
    data.ShowSection(newest_first[i].empty() ? "NoLines" : "HasLines");
    for (const std::string& line : newest_first[i]) data.AddSectionDictionary("Lines")->SetValue("Line", line);
    ExpectSamePage(Get(*web, "/logs"), Rendered("logs.html", data));
  }
}

TEST_F(PageBytesTest, DeveloperAndCallbackPages) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto web = Serve({});
    auto dev = std::make_shared<state::DevConfig>();
    dev->set_dev_mode(on);
    dev->set_connect_url("http://dev.test/\"><b>&");
    ASSERT_TRUE(web->store().SetDevConfig(dev));
    ctemplate::TemplateDictionary data("devmode");
    data.ShowSection(on ? "DevMode" : "NotDevMode");
    // Set whether the mode is on or off; the template's sections decide whether the stored URL or
    // the default appears.
    data.SetValue("ConnectURL", dev->connect_url());
    data.SetValue("APIURL", "");
    data.SetValue("DefaultBaseURL", kDefaultBaseUrl);
    data.SetValue("DefaultAPIURL", kDefaultApiUrl);
    ExpectSamePage(Get(*web, "/devmodeon"), Rendered("devmode.html", data));
  }
  auto web = Serve({});
  ctemplate::TemplateDictionary none("callback");
  ExpectSamePage(Get(*web, "/callback?access_token=a&refresh_token=r"), Rendered("callback.html", none));
}

}  // namespace
}  // namespace bindle::web
