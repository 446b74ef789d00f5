// Whole sync passes against the stand-in service and a fixture library,
// checked by the requests the service received and the records stored.
#include "sync/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/make_token.h"
#include "kobo/fixture/kobo_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "standin/standin.h"
#include "sync/log_lines.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace bindle::sync {
namespace {

using json = nlohmann::json;
using kobo::fixture::BookmarkRow;
using kobo::fixture::BookRow;
using kobo::fixture::ColorColumn;

// 2024-07-03 09:46:40 UTC, later than the highlight dates used below. The fixture's clock starts
// here, and token lifetimes and the build date are set relative to it.
constexpr std::int64_t kNow = 1'720'000'000;
// How long a Wi-Fi-up pass waits for the network to settle.
constexpr std::chrono::seconds kWifiSettle{5};
// The build date the service compares the clock with: a day before kNow.
constexpr std::int64_t kBuilt = kNow - 86'400;
// An hour of lifetime is well above the limit, between 299 and 301 seconds, under which a pass
// refreshes the token first, so passes with this token go straight to the library.
const std::string kValidToken = auth::testutil::TokenExpiringAt(kNow + 3600);

// A book row with the highlights to store beside it. A highlight belongs to the book whose
// content_id equals its volume_id; WriteLibrary does not set that link, so it must be in place
// before.
struct Book {
  BookRow row;
  std::vector<BookmarkRow> highlights;
};

// The result has no volume_id yet: MakeBook fills it in, and a test that appends a highlight to a
// finished Book has to do so itself.
BookmarkRow Highlight(const std::string& text, const std::string& created, std::int64_t color = 0,
                      const std::string& note = "") {
  BookmarkRow b;
  b.text = text;
  b.date_created = created;
  b.color = color;
  b.annotation = note;
  return b;
}

// Takes the highlights by value, so that it can stamp the book's id on its own copies before
// moving them into the book.
Book MakeBook(const std::string& id, const std::string& title, const std::string& author, const std::string& isbn,
              std::vector<BookmarkRow> highlights) {
  Book book;
  book.row.content_id = id;
  book.row.title = title;
  book.row.attribution = author;
  // Without an ISBN the field stays unset rather than holding an empty string; the requests for
  // such books are expected to have no isbn key at all.
  if (!isbn.empty()) book.row.isbn = isbn;
  for (BookmarkRow& h : highlights) h.volume_id = id;
  book.highlights = std::move(highlights);
  return book;
}

class SyncServiceTest : public testing::Test {
 protected:
  // Loads the state from a directory that is new for the test, so a test begins without tokens or
  // records, as PassesThatEndEarly relies on.
  void SetUp() override {
    ASSERT_TRUE(state_.Load());
    StartStandIn({});
  }

  void StartStandIn(standin::Options options) {
    service_.reset();
    client_.reset();
    standin_.reset();
    auto started = standin::StandIn::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    standin_ = std::move(*started);
    client_ = graphql::NewClient(standin_->GraphqlURL());
    auto root = logging::New({.dir = dir_ / "log", .stderr_fd = -1});
    ASSERT_TRUE(root);
    ServiceOptions options_for_service;
    options_for_service.built = kBuilt;
    // The test with a clock before the build date waits through kClockRetries retries without
    // moving the clock, so the pause between them is kept short.
    options_for_service.clock_retry = std::chrono::milliseconds(20);
    options_for_service.kobo_database_path = dir_ / "KoboReader.sqlite";
    // This folder is the one named in the "library not mounted" error once LibraryGone has been
    // called.
    options_for_service.library_folder = dir_.path();
    options_for_service.clock = &clock_;
    options_for_service.max_read_hold = std::chrono::milliseconds(200);
    options_for_service.wifi_settle = kWifiSettle;
    // The fifteen minutes are the interval between timed passes;
    // SyncNowDuringAPassGivesOneMorePass computes its expected next_timed_pass from them.
    service_ = std::make_unique<Service>(state_, *client_, *root, std::chrono::minutes(15), std::move(options_for_service));
  }

  // Writes the library from nothing: a second call in the same test replaces the first one's books
  // instead of adding to them. After kDune with two highlights, writing a copy with three gives a
  // library of three, not five.
  void WriteLibrary(const std::vector<Book>& books, ColorColumn color = ColorColumn::kPresent) {
    auto library = kobo::fixture::LibraryBuilder::Create(dir_ / "KoboReader.sqlite", color);
    ASSERT_TRUE(library) << library.error().Text();
    for (const Book& book : books) {
      ASSERT_TRUE(library->AddBook(book.row));
      for (const BookmarkRow& h : book.highlights) ASSERT_TRUE(library->AddBookmark(h));
    }
    // Closing leaves no -shm file beside the library. Tests count on that when they take the
    // absence of KoboReader.sqlite-shm after a pass as proof that the pass did not open the
    // library.
    ASSERT_TRUE(library->Close());
  }

  void Login(const std::string& access_token, const std::string& refresh_token = "refresh-1") {
    ASSERT_TRUE(state_.SetTokens(access_token, refresh_token));
  }

  // The operation names in the order the requests arrived, since the last StartStandIn. Position i
  // here is the same request as in Variables(i) and Authorization(i).
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const standin::Request& r : standin_->Requests()) ops.push_back(r.operation);
    return ops;
  }
  // at() throws when there are fewer requests than i + 1, which is why tests ASSERT the list or
  // number of operations before they look into one.
  json Variables(std::size_t i) const { return json::parse(standin_->Requests().at(i).body)["variables"]; }
  std::string Authorization(std::size_t i) const { return standin_->Requests().at(i).Header("Authorization"); }

  std::vector<testutil::LogLine> Log() const { return testutil::ReadLogLines(dir_ / "log"); }
  std::vector<std::string> LogMessages() const { return testutil::Messages(Log()); }
  // The one line with `message`; fails the test when there is not exactly one.
  testutil::LogLine LogLineOf(const std::string& message) const {
    // Because the search covers the whole log, this suits messages that the test has caused once
    // so far; call it before a later pass logs the same message again. With no match the test
    // fails but goes on with an empty line, so the caller's checks still run.
    std::vector<testutil::LogLine> found;
    for (const testutil::LogLine& l : Log()) {
      if (l.message == message) found.push_back(l);
    }
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? testutil::LogLine{} : found.front();
  }

  // Returns a copy, so a record fetched before a pass keeps its old values; fetch it again to see
  // what the pass stored.
  std::optional<BookState> Record(const std::string& id) const {
    std::shared_ptr<const BookState> r = state_.GetBookState(id);
    return r ? std::optional<BookState>(*r) : std::nullopt;
  }

  support::TempDir dir_;
  support::ManualClock clock_{kNow};
  state::Manager state_{dir_ / "state"};
  std::unique_ptr<standin::StandIn> standin_;
  std::unique_ptr<graphql::Client> client_;
  std::unique_ptr<Service> service_;
};

// Copies the repeated field into a vector, so that it can be compared with, and printed like, the
// expected list.
std::vector<std::string> Authors(const BookState& record) { return {record.authors().begin(), record.authors().end()}; }

// The values exercise the conversions on the way out: two authors joined by "&", a single line
// break against a blank line in the text, a CRLF in the note, and dates with a fraction and with a
// Z.
const Book kDune = MakeBook("file:///mnt/onboard/dune.epub", "Dune", "Frank Herbert & Brian Herbert", "9780441013593",
                            {Highlight("Fear is\nthe mind-killer.", "2024-06-01T18:22:33.123", 2, "a\r\nnote"),
                             Highlight("The spice\n\nmust flow.", "2024-06-02T08:00:00Z")});

// Follows one book through three passes. The first resolves it and uploads under the resolved
// title and authors, the second has nothing to do, and the third sends the whole list again
// because a highlight was added.
TEST_F(SyncServiceTest, FirstUploadResolvesThenStaysQuietThenReuploadsEverything) {
  standin_->SetAnswer("resolveBook", standin::JsonAnswer(R"j({"data":{"resolveBook":{"title":"Dune (Deluxe)","authors":["Frank Herbert"]}}})j"));
  WriteLibrary({kDune});
  Login(kValidToken);

  service_->Run();
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook"}));
  EXPECT_EQ(Authorization(0), "Bearer " + kValidToken);
  // The attribution "Frank Herbert & Brian Herbert" is split at the "&" into two authors.
  EXPECT_EQ(Variables(0)["filter"],
            json::parse(R"({"title":"Dune","authors":["Frank Herbert","Brian Herbert"],"isbn":"9780441013593"})"));
  json created = Variables(1);
  // Title and authors come from the resolution, while the ISBN, which the answer lacks, is still
  // the library's.
  EXPECT_EQ(created["book"], json::parse(R"j({"title":"Dune (Deluxe)","authors":["Frank Herbert"],"isbn":"9780441013593"})j"));
  // The single line break in "Fear is\nthe mind-killer." and the CRLF in the note become spaces,
  // and the blank line in the second text stays. 2024-06-01T18:22:33.123 loses its fraction and is
  // sent as 1717266153. Colour 0, the default of Highlight(), goes out as "yellow".
  EXPECT_EQ(created["annotations"], json::parse(R"([
      {"date":1717266153,"highlight":"Fear is the mind-killer.","note":"a note","color":")" + kobo::MapColor(2) + R"("},
      {"date":1717315200,"highlight":"The spice\n\nmust flow.","note":"","color":"yellow"}])"));

  std::optional<BookState> record = Record(kDune.row.content_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title(), "Dune (Deluxe)");
  EXPECT_EQ(Authors(*record), std::vector<std::string>{"Frank Herbert"});
  EXPECT_EQ(record->cached_at_ts(), kNow);
  // The later of the two dates, 2024-06-02T08:00:00Z. Together with the count it is what a later
  // pass holds against the library.
  EXPECT_EQ(record->last_highlight_ts(), 1717315200);
  EXPECT_EQ(record->highlight_count(), 2);
  // A second manager on the same directory sees what was written to disk, not what state_ merely
  // holds in memory.
  state::Manager reloaded(dir_ / "state");
  ASSERT_TRUE(reloaded.Load());
  EXPECT_NE(reloaded.GetBookState(kDune.row.content_id), nullptr) << "the pass ends with its records saved";
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"running sync", "syncing book", "book created", "sync complete"}));
  // Log lines name the book by the library's title, even after the resolution has given it another
  // one.
  EXPECT_EQ(LogLineOf("book created").fields, R"({"title": "Dune"})");
  EXPECT_EQ(LogLineOf("running sync").logger, "sync");

  // Nothing changed: no request at all.
  service_->Run();
  // Two highlights, the newest at 1717315200, are what the record already says, so the total stays
  // at the first pass's two requests.
  EXPECT_EQ(Operations().size(), 2u);
  EXPECT_EQ(LogLineOf("book already up-to-date").fields, R"({"title": "Dune"})");

  // A new highlight: the whole list again, with the stored title and no resolution.
  Book more = kDune;
  more.highlights.push_back(Highlight("Third.", "2024-06-03 09:00:00"));
  // MakeBook set volume_id on the two original highlights; this one was added later and would
  // otherwise belong to no book.
  more.highlights.back().volume_id = more.row.content_id;
  WriteLibrary({more});
  // Moving the clock lets the last check tell a kept resolution time, kNow, from one written anew,
  // kNow + 500.
  clock_.SetUnixSeconds(kNow + 500);
  service_->Run();
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook", "createBook"}));
  EXPECT_EQ(Variables(2)["book"]["title"], "Dune (Deluxe)");
  EXPECT_EQ(Variables(2)["annotations"].size(), 3u);
  record = Record(kDune.row.content_id);
  EXPECT_EQ(record->highlight_count(), 3);
  // 2024-06-03 09:00:00, written with a space and without a zone, is read as UTC.
  EXPECT_EQ(record->last_highlight_ts(), 1717405200);
  EXPECT_EQ(record->cached_at_ts(), kNow);  // the resolution's time, kept
}

// Covers both ways a resolution can yield nothing, an answer of null and an error. Either way the
// upload goes ahead with the library's own title and authors, and the difference shows in the log:
// a plain line for the first, a warning for the second.
TEST_F(SyncServiceTest, UnresolvedOrFailedResolutionUploadsTheEReadersData) {
  standin_->SetScript("resolveBook", [](const standin::Request& r) {
    // Title "Unknown" gets the null answer, and the other book falls through to the error.
    if (json::parse(r.body)["variables"]["filter"]["title"] == "Unknown") {
      return standin::JsonAnswer(R"({"data":{"resolveBook":null}})");
    }
    return standin::GraphqlErrors({"resolver down"});
  });
  // The second book's title and author are not valid UTF-8.
  WriteLibrary({MakeBook("a", "Unknown", "Doe, Jane", "", {Highlight("one", "2024-01-15 10:30:45")}),
                MakeBook("b", "Caf\xE9", "Ren\xE9\xA0& Zo\xC3\xAB", "", {Highlight("two", "2024-01-16 10:30:45")})});
  Login(kValidToken);

  service_->Run();
  // A book is resolved and uploaded before the next one is begun, so indexes 0 and 1 belong to
  // book "a" and 2 and 3 to book "b".
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook", "resolveBook", "createBook"}));
  // A comma separates authors just as "&" does: "Doe, Jane" becomes two authors, not one name
  // written surname first.
  EXPECT_EQ(Variables(1)["book"], json::parse(R"({"title":"Unknown","authors":["Doe","Jane"]})"));
  // Bytes that do not form a UTF-8 character are replaced one by one: the lone E9 of the title
  // gives one U+FFFD, and E9 A0 in the author gives two, although A0 could continue a sequence
  // begun by E9. The valid C3 AB passes through as U+00EB.
  EXPECT_EQ(Variables(3)["book"], json::parse("{\"title\":\"Caf\\ufffd\",\"authors\":[\"Ren\\ufffd\\ufffd\",\"Zo\\u00eb\"]}"));
  EXPECT_EQ(LogLineOf("book not resolved, using kobo data").fields, R"({"title": "Unknown"})");
  testutil::LogLine warning = LogLineOf("resolveBook failed, using kobo data");
  EXPECT_EQ(warning.level, "WARN");
  EXPECT_EQ(warning.fields, R"({"title": "Caf\ufffd", "error": "resolveBook: resolver down"})");

  std::optional<BookState> a = Record("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title(), "Unknown");
  EXPECT_EQ(Authors(*a), (std::vector<std::string>{"Doe", "Jane"}));
  // A resolution time of zero: no resolution succeeded for this book, though its upload did.
  EXPECT_EQ(a->cached_at_ts(), 0);
  // 2024-01-15 10:30:45 read as UTC.
  EXPECT_EQ(a->last_highlight_ts(), 1705314645);
  EXPECT_EQ(a->highlight_count(), 1);
  // Stored with U+FFFD, so the next pass finds it up to date instead of uploading again.
  std::optional<BookState> b = Record("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title(), "Caf\xEF\xBF\xBD");
  EXPECT_EQ(Authors(*b), (std::vector<std::string>{"Ren\xEF\xBF\xBD\xEF\xBF\xBD", "Zo\xC3\xAB"}));
  service_->Run();
  EXPECT_EQ(Operations().size(), 4u);
}

// When the upload fails after a successful resolution, the record keeps the resolved title,
// authors and time but no highlights. The next pass therefore uploads without asking for a
// resolution again.
TEST_F(SyncServiceTest, FailedUploadKeepsTheResolutionForTheNextPass) {
  standin_->SetAnswer("resolveBook", standin::JsonAnswer(R"({"data":{"resolveBook":{"title":"Resolved","authors":["R. Author"]}}})"));
  standin_->SetAnswer("createBook", standin::HttpError(500, "boom"));
  WriteLibrary({kDune});
  Login(kValidToken);

  service_->Run();
  testutil::LogLine failed = LogLineOf("sync book failed");
  EXPECT_EQ(failed.level, "ERROR");
  // Compares the beginning alone, up to the point where the text of the HTTP error starts.
  EXPECT_EQ(failed.fields.rfind(R"({"title": "Dune", "error": "create book: )", 0), 0u) << failed.fields;
  EXPECT_EQ(LogMessages().back(), "sync complete");
  std::optional<BookState> record = Record(kDune.row.content_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title(), "Resolved");
  EXPECT_EQ(record->cached_at_ts(), kNow);
  // With count and newest date at zero the record cannot match the library's two highlights, and
  // that mismatch makes the next pass upload the book.
  EXPECT_EQ(record->highlight_count(), 0);
  EXPECT_EQ(record->last_highlight_ts(), 0);

  standin_->SetAnswer("createBook", standin::JsonAnswer(R"({"data":{"createBook":{"id":"b1","title":"Resolved"}}})"));
  clock_.SetUnixSeconds(kNow + 900);
  service_->Run();
  // One resolveBook over both passes: the second took the title from the record.
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook", "createBook"}));
  EXPECT_EQ(Variables(2)["book"]["title"], "Resolved");
  record = Record(kDune.row.content_id);
  EXPECT_EQ(record->title(), "Resolved");
  EXPECT_EQ(Authors(*record), std::vector<std::string>{"R. Author"});
  // Still the time of the first pass, though the clock has moved on by 900 seconds.
  EXPECT_EQ(record->cached_at_ts(), kNow);
  EXPECT_EQ(record->highlight_count(), 2);
}

TEST_F(SyncServiceTest, OneFailingBookDoesNotStopTheOthers) {
  standin::Options options;
  // The service still sends resolveBook with this setting, as HighlightsAsFirmwareStoresThem
  // counts, but books keep the library's titles, which the script below matches on.
  options.resolve_books = false;
  StartStandIn(options);
  standin_->SetScript("createBook", [](const standin::Request& r) {
    if (json::parse(r.body)["variables"]["book"]["title"] == "Broken") return standin::GraphqlErrors({"nope"});
    return standin::JsonAnswer(R"({"data":{"createBook":{"id":"x","title":"t"}}})");
  });
  WriteLibrary({MakeBook("1", "Broken", "A", "", {Highlight("x", "2024-01-15 10:30:45")}),
                MakeBook("2", "Fine", "B", "", {Highlight("y", "2024-01-15 10:30:45")})});
  Login(kValidToken);

  service_->Run();
  EXPECT_EQ(LogLineOf("sync book failed").fields, R"({"title": "Broken", "error": "create book: createBook: nope"})");
  // Nothing was resolved and nothing uploaded, so there is nothing to record. Compare
  // FailedUploadKeepsTheResolutionForTheNextPass, where a resolution does leave a record.
  EXPECT_FALSE(Record("1"));
  ASSERT_TRUE(Record("2"));
  EXPECT_EQ(Record("2")->highlight_count(), 1);
  EXPECT_EQ(LogMessages().back(), "sync complete");
}

// Libraries as firmware leaves them: Hidden as integers, a highlight without
// a colour or a date, sideloaded files without a title. Each book goes out
// once, whole and under its own name, and is up to date in the next pass.
TEST_F(SyncServiceTest, HighlightsAsFirmwareStoresThem) {
  // Both rounds use the same two books, once in a library with the Color column and once in one
  // without it.
  for (ColorColumn color : {ColorColumn::kPresent, ColorColumn::kAbsent}) {
    SCOPED_TRACE(color == ColorColumn::kPresent ? "with Color" : "without Color");
    standin::Options options;
    options.resolve_books = false;
    StartStandIn(options);
    // The records outlive StartStandIn. Left in place, those of the first round would make both
    // books look up to date in the second, and nothing would be sent.
    ASSERT_TRUE(state_.ClearDeviceState());
    Book first = MakeBook("file:///mnt/onboard/Books/First Untitled.epub", "", "", "",
                          {Highlight("kept", "2024-06-01T18:22:33.123"), Highlight("deleted", "2024-06-05 10:00:00"),
                           Highlight("undated", "", 1)});
    // With no title in the row the name comes from the file: "First Untitled.epub" gives "First
    // Untitled", and for the second book both endings of "Second.kepub.epub" are dropped.
    first.row.title = std::nullopt;
    // The most recently read book is listed first, and the request indexes below count on this one
    // coming before "Second".
    first.row.date_last_read = "2024-06-02T00:00:00Z";
    first.highlights[0].hidden = std::int64_t{0};
    first.highlights[0].color = nullptr;
    // The hidden highlight has the latest date of the three, 2024-06-05. If it were counted by
    // mistake, both highlight_count and last_highlight_ts below would be wrong.
    first.highlights[1].hidden = std::int64_t{1};
    first.highlights[2].date_created = std::nullopt;
    first.highlights[2].chapter_progress = 0.5;
    Book second = MakeBook("file:///mnt/onboard/Second.kepub.epub", "", "", "", {Highlight("b", "2024-01-15 10:30:45")});
    second.highlights[0].hidden = std::int64_t{0};
    WriteLibrary({first, second}, color);
    Login(kValidToken);

    service_->Run();
    ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook", "resolveBook", "createBook"}));
    // With neither author nor ISBN known, the filter has no key for them instead of empty values.
    EXPECT_EQ(Variables(0)["filter"], json::parse(R"({"title":"First Untitled"})"));
    EXPECT_EQ(Variables(1)["book"], json::parse(R"({"title":"First Untitled"})"));
    // Of this book's highlights the undated one alone has a colour, 1. In a library without the
    // column it falls back to "default", the same as the NULL colour of "kept".
    const std::string undated_color = color == ColorColumn::kPresent ? kobo::MapColor(1) : "default";
    EXPECT_EQ(Variables(1)["annotations"], json::parse(R"([
        {"date":1717266153,"highlight":"kept","note":"","color":"default"},
        {"date":0,"highlight":"undated","note":"","color":")" + undated_color + R"("}])"));
    EXPECT_EQ(Variables(2)["filter"]["title"], "Second");
    EXPECT_EQ(Variables(3)["book"]["title"], "Second");
    std::optional<BookState> named = Record(first.row.content_id);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->title(), "First Untitled");
    // Three rows less the hidden one. The undated highlight counts, but it is sent with date 0 and
    // does not affect the newest date.
    EXPECT_EQ(named->highlight_count(), 2);
    EXPECT_EQ(named->last_highlight_ts(), 1717266153);
    ASSERT_TRUE(Record(second.row.content_id));
    EXPECT_EQ(Record(second.row.content_id)->title(), "Second");

    service_->Run();
    EXPECT_EQ(Operations().size(), 4u);
  }
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "sync book failed"), 0);
  // Two books found up to date in the second pass of each of the two rounds; the log runs through
  // both.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "book already up-to-date"), 4);
}

// Passes on a library whose committed state did not change reuse what the
// last pass read; they must still upload whatever the records lack, with the
// same bodies, and must notice a library that changed.
TEST_F(SyncServiceTest, AnUnchangedLibraryStillUploadsWhatTheRecordsLack) {
  standin::Options options;
  options.resolve_books = false;
  StartStandIn(options);
  const Book notes = MakeBook("notes", "Notes", "A. Writer", "", {Highlight("n1", "2024-03-01 10:00:00", 3)});
  WriteLibrary({kDune, notes});
  Login(kValidToken);
  service_->Run();
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook", "resolveBook", "createBook"}));

  // Records cleared, library untouched: everything goes up again, the same.
  ASSERT_TRUE(state_.ClearDeviceState());
  service_->Run();
  ASSERT_EQ(Operations().size(), 8u);
  // Requests 4 to 7 repeat 0 to 3 byte for byte, so answers reused from memory lead to the same
  // uploads as answers just read.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(standin_->Requests()[i].body, standin_->Requests()[i + 4].body) << i;
  EXPECT_EQ(Record("notes")->highlight_count(), 1);
  service_->Run();
  EXPECT_EQ(Operations().size(), 8u);
  // A pass that finds every book as recorded looks no record up next time,
  // until the records change: cleared again, everything goes up again.
  service_->Run();
  // The second quiet pass in a row. It puts the service in the state where it looks no record up,
  // which the clearing below then has to undo.
  EXPECT_EQ(Operations().size(), 8u);
  ASSERT_TRUE(state_.ClearDeviceState());
  service_->Run();
  ASSERT_EQ(Operations().size(), 12u);
  service_->Run();
  service_->Run();
  EXPECT_EQ(Operations().size(), 12u);

  // A new highlight in a library written anew: the pass must read it again.
  Book more = notes;
  more.highlights.push_back(Highlight("n2", "2024-03-02 10:00:00"));
  more.highlights.back().volume_id = more.row.content_id;
  WriteLibrary({kDune, more});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's coarse tick
  service_->Run();
  // One request more, not two: kDune is up to date, and "notes" already has a record, so it is
  // uploaded without another resolveBook.
  ASSERT_EQ(Operations().size(), 13u);
  EXPECT_EQ(Variables(12)["annotations"].size(), 2u);
  EXPECT_EQ(Record("notes")->highlight_count(), 2);
}

// The e-reader's software keeps the library open and its newest commits only
// in the -wal: each reaches the service in the next pass, a hidden highlight
// too, while the main file never changes; a pass after them sends nothing.
TEST_F(SyncServiceTest, CommitsHeldInTheWalOfAnOpenLibraryReachTheService) {
  auto library = kobo::fixture::LibraryBuilder::Create(dir_ / "KoboReader.sqlite");
  ASSERT_TRUE(library) << library.error().Text();
  ASSERT_TRUE(library->AddBook(kDune.row));
  for (const BookmarkRow& h : kDune.highlights) ASSERT_TRUE(library->AddBookmark(h));
  // Brings the rows so far into the main file before its bytes are remembered. Without this step a
  // later checkpoint could not be told from the commits still to come.
  ASSERT_TRUE(library->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(library->HoldWal());
  const std::string main_file = support::ReadFile(dir_ / "KoboReader.sqlite");
  Login(kValidToken);
  service_->Run();
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook"}));

  BookmarkRow added = Highlight("Only in the log.", "2024-06-03T09:00:00Z");
  added.volume_id = kDune.row.content_id;
  // A fixed id, so that the UPDATE further down can name this highlight.
  added.bookmark_id = "added";
  ASSERT_TRUE(library->AddBookmark(added));
  service_->Run();
  // A single createBook: the book has its record from the first pass and needs no resolution.
  ASSERT_EQ(Operations().size(), 3u);
  EXPECT_EQ(Variables(2)["annotations"].size(), 3u);

  ASSERT_TRUE(library->Exec("UPDATE Bookmark SET Hidden = 'true' WHERE BookmarkID = 'added'"));
  service_->Run();
  ASSERT_EQ(Operations().size(), 4u);
  // Hiding a highlight lowers the count from three to two and moves the newest date back. A
  // difference in either direction leads to an upload, not just newer highlights.
  EXPECT_EQ(Variables(3)["annotations"].size(), 2u);
  EXPECT_EQ(Record(kDune.row.content_id)->highlight_count(), 2);

  service_->Run();
  EXPECT_EQ(Operations().size(), 4u);
  // Equal bytes show that the commits above were read from the -wal. EXPECT_TRUE is used because
  // EXPECT_EQ would print both database files on a mismatch.
  EXPECT_TRUE(support::ReadFile(dir_ / "KoboReader.sqlite") == main_file);
}

TEST_F(SyncServiceTest, RefreshesAnExpiringTokenBeforeReadingTheLibrary) {
  struct Case {
    // Seconds from kNow; negative for a token that has already expired.
    std::int64_t expires_in;
    std::string refresh_answer;  // empty: the stand-in's own pair
    bool refreshes;
    std::string stored_refresh;
  };
  // 299 and 301 enclose the limit: a token with less than about five minutes left is refreshed,
  // one with more is used as it is. In the last case the answer has an empty refresh token, and
  // that empty value is stored in place of "refresh-1".
  const std::vector<Case> cases = {
      {3600, "", false, "refresh-1"},
      {299, "", true, "standin-refresh-token"},
      {301, "", false, "refresh-1"},
      {-10, R"({"data":{"refreshToken":{"accessToken":"NEW","refreshToken":""}}})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    StartStandIn({});
    if (!c.refresh_answer.empty()) standin_->SetAnswer("refreshToken", standin::JsonAnswer(c.refresh_answer));
    // The records carry over from case to case, so the id differs each time. With the same id the
    // book would be up to date after the first case, and a case without a refresh would send
    // nothing to check.
    WriteLibrary({MakeBook("id-" + std::to_string(c.expires_in), "T", "A", "", {Highlight("x", "2024-01-15 10:30:45")})});
    const std::string old_token = auth::testutil::TokenExpiringAt(kNow + c.expires_in);
    Login(old_token);

    service_->Run();
    std::vector<std::string> ops = Operations();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front() == "refreshToken", c.refreshes);
    std::shared_ptr<const UserState> user = state_.GetUserState();
    if (c.refreshes) {
      // The refresh request goes out without an Authorization header and proves itself with the
      // refresh token in its variables.
      EXPECT_EQ(standin_->Requests().front().Header("Authorization"), "");
      EXPECT_EQ(json::parse(standin_->Requests().front().body)["variables"]["token"], "refresh-1");
      EXPECT_NE(user->access_token(), old_token);
      // The books of the pass use the new token.
      EXPECT_EQ(Authorization(1), "Bearer " + user->access_token());
    } else {
      EXPECT_EQ(user->access_token(), old_token);
      EXPECT_EQ(Authorization(0), "Bearer " + old_token);
    }
    EXPECT_EQ(user->refresh_token(), c.stored_refresh);
  }
}

TEST_F(SyncServiceTest, FailedRefreshEndsThePassBeforeReadingTheLibrary) {
  standin_->SetAnswer("refreshToken", standin::HttpError(401, "expired"));
  WriteLibrary({kDune});
  // Ten seconds of life left is under the refresh limit, though the token has not expired yet.
  const std::string old_token = auth::testutil::TokenExpiringAt(kNow + 10);
  Login(old_token);

  service_->Run();
  EXPECT_EQ(Operations(), std::vector<std::string>{"refreshToken"});
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"running sync", "access token expired, refreshing", "token refresh failed"}));
  testutil::LogLine failed = LogLineOf("token refresh failed");
  EXPECT_EQ(failed.level, "ERROR");
  EXPECT_EQ(failed.fields.rfind(R"({"error": "refresh token: )", 0), 0u) << failed.fields;
  // The library was not opened: no -shm file has appeared beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "KoboReader.sqlite-shm"));
  // Both tokens stay as they were, so the next pass has what it needs to try the refresh again.
  EXPECT_EQ(state_.GetUserState()->access_token(), old_token);
  EXPECT_EQ(state_.GetUserState()->refresh_token(), "refresh-1");
}

// The service refuses the access token on a request of the pass while it
// is still within its lifetime (revoked, or signed out elsewhere): the pass
// ends there with the token refused, sends no further book and leaves every
// record as it was, so that everything goes out once the device is
// connected again.
// Every book record, each in its wire form, by content id.
std::map<std::string, std::string> RecordsOf(const state::DeviceState& device) {
  // The sorted map makes two snapshots comparable whatever order books() yields, and the
  // serialized form takes in each record's fields without naming them here.
  std::map<std::string, std::string> records;
  for (const auto& [id, record] : device.books()) records[id] = record.SerializeAsString();
  return records;
}

TEST_F(SyncServiceTest, AnAccessTokenRefusedMidPassEndsItAndKeepsEveryRecord) {
  struct Case {
    std::string operation;
    int status;
  };
  // Both statuses count as a refusal, on the upload as well as on the resolution that precedes it.
  const Case cases[] = {{"createBook", 401}, {"createBook", 403}, {"resolveBook", 401}, {"resolveBook", 403}};
  const std::vector<Book> library = {
      MakeBook("1", "One", "A", "", {Highlight("x", "2024-01-15 10:30:45"), Highlight("y", "2024-01-16 10:30:45")}),
      MakeBook("2", "Two", "B", "", {Highlight("z", "2024-01-15 10:30:45")})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.status));
    StartStandIn({});
    ASSERT_TRUE(state_.ClearDeviceState());
    WriteLibrary(library);
    // Uploaded once before, with fewer highlights: createBook comes without a
    // resolution. Without a record each book is resolved first.
    if (c.operation == "createBook") {
      for (const char* id : {"1", "2"}) {
        BookState earlier;
        earlier.set_title(std::string("Stored ") + id);
        // The library has two highlights for book 1 and one for book 2, so a stored count of 7
        // makes both due for an upload.
        earlier.set_highlight_count(7);
        earlier.set_last_highlight_ts(1'600'000'000);
        ASSERT_TRUE(state_.SetBookState(id, earlier));
      }
    }
    const std::map<std::string, std::string> records_before = RecordsOf(*state_.GetDeviceState());
    Login(kValidToken);
    standin_->SetAnswer(c.operation, standin::HttpError(c.status, "token not accepted"));

    // The log is shared by the four cases; lines before this mark belong to earlier ones.
    const std::size_t logged_before = LogMessages().size();
    service_->Run(PassReason::kTimer);
    // Both books were due, yet one request went out: the refusal of the first stopped the pass
    // before the second.
    EXPECT_EQ(Operations(), (std::vector<std::string>{c.operation})) << "no book after the refusal";
    EXPECT_EQ(RecordsOf(*state_.GetDeviceState()), records_before);
    // Loads the state from disk, to check that the saved records are unchanged as well as those in
    // memory.
    state::Manager reloaded(dir_ / "state");
    ASSERT_TRUE(reloaded.Load());
    EXPECT_EQ(RecordsOf(*reloaded.GetDeviceState()), records_before);

    const PassRecord pass = *service_->GetStatus().last;
    EXPECT_EQ(pass.end, PassEnd::kTokenRefused);
    EXPECT_TRUE(pass.failed);
    EXPECT_TRUE(TokenRefused(pass));
    EXPECT_EQ(pass.error, "the service refused the access token") << "no book is quoted";
    EXPECT_EQ(pass.books_sent, 0);
    // The book whose request was refused is not counted as failed: the refusal is about the token,
    // not the book.
    EXPECT_EQ(pass.books_failed, 0);
    std::vector<std::string> messages = LogMessages();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(logged_before));
    EXPECT_EQ(messages.back(), "token refused");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "sync complete"), 0);
    // A refused resolveBook must not be taken for an ordinary failed resolution, after which the
    // pass would go on with the library's data.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "resolveBook failed, using kobo data"), 0);

    // Connected again: both books go out whole.
    StartStandIn({});
    Login(auth::testutil::TokenExpiringAt(kNow + 7200), "refresh-2");
    service_->Run(PassReason::kLink);
    // The new service had no part in the refused pass; the two uploads show that the records it
    // left still call for both books.
    EXPECT_EQ(service_->GetStatus().last->books_sent, 2);
    EXPECT_EQ(Record("1")->highlight_count(), 2);
    EXPECT_EQ(Record("2")->highlight_count(), 1);
  }
}

TEST_F(SyncServiceTest, PassesThatEndEarly) {
  // No tokens: nothing read or sent.
  WriteLibrary({kDune});
  service_->Run();
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"running sync", "not authenticated, skipping"}));
  // The tokens are checked before the library is touched.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "KoboReader.sqlite-shm"));

  // No library file: the copy fails and the next pass tries again.
  Login(kValidToken);
  std::filesystem::remove(dir_ / "KoboReader.sqlite");
  service_->Run();
  EXPECT_EQ(LogMessages().back(), "copy database failed");
  EXPECT_EQ(LogLineOf("copy database failed").level, "ERROR");

  // A file that is no database: the book list fails.
  { std::ofstream(dir_ / "KoboReader.sqlite") << "not a database, just text that is long enough to matter\n"; }
  // The stream above was closed at the end of its block, so the text is in the file before the
  // pass opens it.
  service_->Run();
  EXPECT_EQ(LogMessages().back(), "query books failed");
  EXPECT_TRUE(standin_->Requests().empty());
}

// The requests come before the loop is started. The first is queued and the other two are merged
// into it.
TEST_F(SyncServiceTest, TriggersCollapseIntoOneMorePass) {
  service_->Request(PassReason::kLink);
  service_->Request(PassReason::kLink);
  service_->Request(PassReason::kLink);
  service_->StartThread();
  // Waits for the loop to be back at waiting, so that its passes are over before it is told to
  // stop.
  clock_.Settle();
  service_.reset();  // stops the loop after its pass and joins its thread
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "immediate sync triggered"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "sync request merged"), 2);
  // The pass the loop begins with, and one more for the three requests together.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "running sync"), 2);
}

// A library change asks for a pass only on a linked device.
TEST_F(SyncServiceTest, LibraryChangesNeedALinkedDevice) {
  EXPECT_EQ(service_->Request(PassReason::kLibraryChanged), schedule::RequestOutcome::kDropped);
  Login(kValidToken);
  EXPECT_EQ(service_->Request(PassReason::kLibraryChanged), schedule::RequestOutcome::kQueued);
  // No loop is running in this test, so the queued request stays where it is and can be seen.
  EXPECT_TRUE(service_->GetStatus().pending);
}

TEST_F(SyncServiceTest, WifiUpAsksForOnePassOnceTheNetworkSettled) {
  // Start() runs the loop on the calling thread until Stop(), hence a thread of its own. Use
  // EXPECT and not ASSERT until join(): returning early would destroy a joinable std::thread,
  // which ends the program.
  std::thread loop([this] { service_->Start(); });
  clock_.Settle();
  service_->Request(PassReason::kWifiUp);
  // One second short of the settling time: four of the five seconds have passed.
  clock_.Advance(kWifiSettle - std::chrono::seconds(1));
  clock_.Settle();
  const auto passes = [this] {
    std::vector<std::string> messages = LogMessages();
    return std::count(messages.begin(), messages.end(), "running sync");
  };
  // The pass so far is the one the loop starts with, not one for the Wi-Fi.
  EXPECT_EQ(passes(), 1);
  clock_.Advance(std::chrono::seconds(1));
  clock_.Settle();
  EXPECT_EQ(passes(), 2);
  // A minute is far less than the fifteen-minute interval, so a further pass here could come from
  // the Wi-Fi request alone and would mean it was served twice.
  clock_.Advance(std::chrono::minutes(1));
  clock_.Settle();
  service_->Stop();
  loop.join();
  EXPECT_EQ(passes(), 2);
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "sync requested"), 1);
}

// Each way a pass ends, as GetStatus reports it afterwards. The codes, not
// the texts, mark a refused token and a missing library.
TEST_F(SyncServiceTest, EachPassLeavesItsRecord) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    PassEnd end;
    bool failed;
    std::string error_prefix;
    bool token_refused, library_missing;
    int sent, up_to_date, failed_books;
  };
  const std::string expiring = auth::testutil::TokenExpiringAt(kNow + 10);
  const Case cases[] = {
      {"no tokens", [] {}, PassEnd::kNotAuthenticated, false, "", false, false, 0, 0, 0},
      {"refresh refused",
       [&] {
         Login(expiring);
         standin_->SetAnswer("refreshToken", standin::GraphqlErrors({"token revoked"}));
       },
       PassEnd::kTokenRefreshFailed, true, "refresh token: refreshToken: token revoked", true, false, 0, 0, 0},
      {"refresh answered 500",
       [&] {
         Login(expiring);
         standin_->SetAnswer("refreshToken", standin::HttpError(500, "down"));
       },
       PassEnd::kTokenRefreshFailed, true, "refresh token: graphql http 500: down", false, false, 0, 0, 0},
      {"library missing", [&] { Login(kValidToken); std::filesystem::remove(dir_ / "KoboReader.sqlite"); },
       PassEnd::kCopyDatabaseFailed, true, "open kobo database: ", false, true, 0, 0, 0},
      {"not a database",
       [&] {
         Login(kValidToken);
         // The stream is a temporary, closed at the end of the statement, and opening it empties
         // the SQLite file that was there.
         std::ofstream(dir_ / "KoboReader.sqlite") << "not a database, just text that is long enough to matter\n";
       },
       PassEnd::kQueryBooksFailed, true, "query books: ", false, false, 0, 0, 0},
      {"two books sent", [&] { Login(kValidToken); }, PassEnd::kSyncComplete, false, "", false, false, 2, 0, 0},
      {"one new, one failing, one up to date",
       [&] {
         Login(kValidToken);
         // This record equals what the library written below has for book 2, one highlight at
         // 2024-01-15 10:30:45 or 1705314645, which makes it the one that is up to date.
         ASSERT_TRUE(state_.SetBookState("2", [] {
           BookState r;
           r.set_title("Fine");
           r.set_highlight_count(1);
           r.set_last_highlight_ts(1705314645);
           return r;
         }()));
         standin_->SetScript("createBook", [](const standin::Request& r) {
           if (json::parse(r.body)["variables"]["book"]["title"] == "Broken") return standin::HttpError(500, "no");
           return standin::JsonAnswer(R"({"data":{"createBook":{"id":"x","title":"t"}}})");
         });
         // Replaces the default library. Broken is answered 500, Fine matches its record and New
         // goes out, which gives the counts 1, 1, 1. The pass itself still does not count as
         // failed.
         WriteLibrary({MakeBook("1", "Broken", "A", "", {Highlight("x", "2024-01-15 10:30:45")}),
                       MakeBook("2", "Fine", "B", "", {Highlight("y", "2024-01-15 10:30:45")}),
                       MakeBook("3", "New", "C", "", {Highlight("z", "2024-01-15 10:30:45")})});
       },
       PassEnd::kSyncComplete, false, "", false, false, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also gives a new service, so that passes is 1 in each case and last belongs to this case.
    StartStandIn({});
    ASSERT_TRUE(state_.ClearTokens());
    ASSERT_TRUE(state_.ClearDeviceState());
    WriteLibrary({MakeBook("1", "One", "A", "", {Highlight("x", "2024-01-15 10:30:45")}),
                  MakeBook("2", "Two", "B", "", {Highlight("y", "2024-01-15 10:30:45")})});
    c.arrange();
    // The clock does not move during the pass, so started and ended are the same second. By now a
    // token from "expiring" has been expired for 90 seconds, while kValidToken has 3500 left.
    clock_.SetUnixSeconds(kNow + 100);
    service_->Run(PassReason::kSyncNow);

    const SyncStatus status = service_->GetStatus();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.passes, 1);
    ASSERT_TRUE(status.last);
    const PassRecord& pass = *status.last;
    EXPECT_EQ(pass.reason, PassReason::kSyncNow);
    EXPECT_EQ(pass.started, kNow + 100);
    EXPECT_EQ(pass.ended, kNow + 100);
    EXPECT_EQ(EndMessage(pass.end), EndMessage(c.end));
    EXPECT_EQ(LogMessages().back(), EndMessage(c.end)) << "the record names the pass's last log line";
    EXPECT_EQ(pass.failed, c.failed);
    // rfind at position 0 tests for a prefix. An empty prefix matches whatever is there, so the
    // next check is the one that demands an empty error from a pass that did not fail.
    EXPECT_EQ(pass.error.rfind(c.error_prefix, 0), 0u) << pass.error;
    EXPECT_EQ(pass.error.empty(), !c.failed);
    EXPECT_EQ(TokenRefused(pass), c.token_refused);
    EXPECT_EQ(LibraryMissing(pass), c.library_missing);
    EXPECT_EQ(pass.books_sent, c.sent);
    EXPECT_EQ(pass.books_up_to_date, c.up_to_date);
    EXPECT_EQ(pass.books_failed, c.failed_books);
    // Why books failed, by the code only: the failing upload was answered 500.
    EXPECT_EQ(pass.book_failure, c.failed_books > 0 ? std::optional(ErrorCode::kProtocol) : std::nullopt);
  }
}

// The pass is not over until its book records are in the state file: a save
// that fails comes before the pass's last line and fails the pass.
TEST_F(SyncServiceTest, RecordsThatCannotBeSavedFailThePass) {
  WriteLibrary({kDune});
  Login(kValidToken);
  std::filesystem::remove(state_.device_path());
  std::filesystem::create_directory(state_.device_path());  // no file can be renamed over it

  service_->Run();
  const std::vector<std::string> messages = LogMessages();
  // Keeps the index size() - 2 below from wrapping around when the log is too short.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "failed to save book records");
  EXPECT_EQ(messages.back(), "sync complete");
  const std::optional<PassRecord> pass = service_->GetStatus().last;
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->failed);
  // The end code still says the pass ran to its last step; the failure to save shows in failed and
  // error. Code that judges a pass has to look at failed too, not at end alone.
  EXPECT_EQ(pass->end, PassEnd::kSyncComplete);
  EXPECT_NE(pass->error.find(state_.device_path()), std::string::npos) << pass->error;
}

// "Sync now" while a pass runs: reported as pending, then exactly one more
// pass, recorded with its reason; the loop then waits for the timer.
TEST_F(SyncServiceTest, SyncNowDuringAPassGivesOneMorePass) {
  WriteLibrary({kDune});
  Login(kValidToken);
  std::promise<void> entered, release;
  // A shared_future can be copied, and so can the script that captures it by value.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  standin_->SetScript("resolveBook", [&, released](const standin::Request&) {
    // The first request alone reports in and waits. A second set_value on the same promise would
    // throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return standin::JsonAnswer(R"({"data":{"resolveBook":null}})");
  });
  service_->StartThread();
  // From here the first pass is held inside its resolveBook request until release is set, so the
  // status read below cannot change underneath the checks.
  entered.get_future().wait();

  SyncStatus status = service_->GetStatus();
  ASSERT_TRUE(status.running);
  EXPECT_EQ(status.running->reason, PassReason::kStart);
  EXPECT_EQ(status.running->started, kNow);
  // The running pass is not in last until it has ended.
  EXPECT_FALSE(status.last);
  EXPECT_FALSE(status.pending);
  service_->Request(PassReason::kSyncNow);
  service_->Request(PassReason::kSyncNow);
  EXPECT_TRUE(service_->GetStatus().pending);

  release.set_value();
  EXPECT_TRUE(support::PollUntil([&] { return service_->GetStatus().passes >= 2; }, std::chrono::seconds(30)));
  // If the two requests had led to a third pass, it would have run before the loop went back to
  // waiting.
  clock_.Settle();
  status = service_->GetStatus();
  EXPECT_EQ(status.passes, 2);
  EXPECT_FALSE(status.pending);
  EXPECT_FALSE(status.running);
  ASSERT_TRUE(status.last);
  EXPECT_EQ(status.last->reason, PassReason::kSyncNow);
  // The first pass uploaded the book after it was released, so the second finds it recorded.
  EXPECT_EQ(status.last->books_up_to_date, 1);
  // The sync-now pass restarted the timer: the next timed pass is a full
  // interval away on the daemon's clock.
  EXPECT_EQ(status.next_timed_pass, kNow + 15 * 60);
  // Stops the loop and joins its thread, so the log is complete when the passes are counted.
  service_.reset();
  const std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "running sync"), 2);
}

// A fully drained battery: the wall clock restarted in 2000 and certificates
// would all look not yet valid. Nothing is sent; the pass runs again each
// time the clock may have been set, a bounded number of times, and goes
// ahead once the clock is right.
TEST_F(SyncServiceTest, AClockBeforeTheBuildDateSendsNothingAndRetriesBoundedly) {
  WriteLibrary({kDune});
  Login(kValidToken);
  clock_.SetUnixSeconds(946'684'800);
  auto refusals = [this] {
    std::vector<testutil::LogLine> found;
    for (const testutil::LogLine& l : Log()) {
      if (l.message == "clock is before the build date") found.push_back(l);
    }
    return found;
  };
  service_->StartThread();
  // The first refusal and then one for each allowed retry. The clock stays where it is all the
  // while, so each retry is refused too.
  ASSERT_TRUE(support::PollUntil([&] { return refusals().size() == 1 + kClockRetries; }));
  // Back to waiting: a retry without bound would have come before.
  clock_.Settle();
  std::vector<testutil::LogLine> lines = refusals();
  ASSERT_EQ(lines.size(), 1u + kClockRetries) << "retries without bound";
  EXPECT_NE(lines.front().fields.find("\"now\": \"2000-01-01T00:00:00Z\""), std::string::npos) << lines.front().fields;
  // Lines before the last announce another try for when the clock is set. Once the retries are
  // used up, the last one names Wi-Fi coming up as the next occasion.
  EXPECT_NE(lines.front().fields.find("when the clock is set"), std::string::npos) << lines.front().fields;
  EXPECT_NE(lines.back().fields.find("at wifi up"), std::string::npos) << lines.back().fields;
  EXPECT_EQ(Operations(), std::vector<std::string>{});
  // The log line is written before the pass is counted as ended, so the status may lag behind the
  // log and is polled as well.
  ASSERT_TRUE(support::PollUntil([&] { return service_->GetStatus().passes == 1 + kClockRetries; }));
  const std::optional<PassRecord> refused = service_->GetStatus().last;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->end, PassEnd::kClockBehind);
  EXPECT_TRUE(refused->failed);

  // The reading software set the clock.
  clock_.SetUnixSeconds(kNow);
  service_->Request(PassReason::kLink);
  // Two requests, resolveBook and createBook, make the whole upload of the one book.
  ASSERT_TRUE(support::PollUntil([&] { return Operations().size() >= 2; }));
  EXPECT_EQ(Operations().back(), "createBook");
}

// The library's storage leaves (USB storage): a pass asked for meanwhile
// touches nothing and says why; when it is back a pass is asked for, and the
// library is read anew even though its stamp looks the same (a computer may
// have rewritten it).
TEST_F(SyncServiceTest, ALibraryAwayOnUsbIsLeftAloneUntilItIsBack) {
  WriteLibrary({kDune});
  Login(kValidToken);
  service_->Run();
  ASSERT_EQ(Operations(), (std::vector<std::string>{"resolveBook", "createBook"}));

  service_->LibraryGone();
  service_->Run();
  EXPECT_EQ(LogMessages().back(), "copy database failed");
  // Looked up before the loop starts, whose first pass also finds the library away and may log the
  // same message a second time.
  EXPECT_EQ(LogLineOf("copy database failed").fields,
            R"({"error": "library not mounted: )" + dir_.path() + R"("})");

  // The file itself is unchanged, so an upload can show that the library was read after its return
  // only if the records no longer cover the book.
  ASSERT_TRUE(state_.ClearDeviceState());
  std::thread loop([this] { service_->Start(); });
  clock_.Settle();
  service_->Request(PassReason::kLibraryBack);
  clock_.Settle();
  service_->Stop();
  loop.join();
  testutil::LogLine requested = LogLineOf("sync requested");
  EXPECT_EQ(requested.fields, R"({"reason": "library back"})");
  std::vector<std::string> messages = LogMessages();
  // Two direct calls to Run, the pass the loop begins with while the library is still away, and
  // the one for its return.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "running sync"), 4);
  EXPECT_EQ(Operations().size(), 4u) << "the records were cleared: the pass after the return uploads again";
}

}  // namespace
}  // namespace bindle::sync
