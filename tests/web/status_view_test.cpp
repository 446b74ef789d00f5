// The home page's words about the sync passes, and their /status twin.
#include "web/status_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "web/status_json.h"

namespace bindle::web {
namespace {

using sync::PassEnd;
using sync::PassReason;
using sync::PassRecord;
using sync::SyncStatus;

// Fixed present from which the helpers and the expected strings are worked out. Moving it breaks
// the clock strings and the literal JSON times further down.
constexpr std::int64_t kNow = 1'720'000'000;  // 2024-07-03 09:46:40 UTC

class StatusViewTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and one test below switches it without putting it back.
  // Setting it again before each test keeps the expected clock strings independent of the order in
  // which tests run. The tzset call makes the C library take up the new value.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

// `ago` counts back from kNow to the end of the pass, and the start lies 4 seconds before that: an
// `ago` of 720 gives ended 1719999280 and started 1719999276. A negative `ago` puts the end after
// kNow, which is how the tests imitate a clock that was set back.
PassRecord Pass(std::int64_t ago, PassEnd end, int sent = 0, int up_to_date = 0, int failed_books = 0) {
  PassRecord pass;
  pass.reason = PassReason::kTimer;
  pass.started = kNow - ago - 4;
  pass.ended = kNow - ago;
  pass.end = end;
  pass.books_sent = sent;
  pass.books_up_to_date = up_to_date;
  pass.books_failed = failed_books;
  return pass;
}

// Marks the pass itself as failed but leaves `end` as it was, so a pass can have reached
// kSyncComplete and still count as failed. Taking and returning the record by value lets the
// helpers nest inside a table row.
PassRecord Failed(PassRecord pass, ErrorCode code, std::string error) {
  pass.failed = true;
  pass.error_code = code;
  pass.error = std::move(error);
  return pass;
}

// A pass that ran to its end, the last of whose failed books failed with `code`.
PassRecord BooksFailed(PassRecord pass, ErrorCode code) {
  // `failed` stays false here, unlike in Failed(): the trouble lies with single books, and their
  // number comes from the `failed_books` given to Pass().
  pass.book_failure = code;
  return pass;
}

// Keeps `passes` in step with `last`: 1 when there is a record, 0 for nullopt. The count is taken
// from status.last because the parameter has already been moved from.
SyncStatus With(std::optional<PassRecord> last) {
  SyncStatus status;
  status.last = std::move(last);
  status.passes = status.last ? 1 : 0;
  return status;
}

TEST_F(StatusViewTest, RelativeTimeAtItsEdges) {
  // Values sit on both sides of each change of unit. Units are cut off, not rounded, so 119
  // seconds is still 1 minute and 86399 is still 23 hours. Days are the largest unit, however many
  // there are.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, ""},  // the clock went back since
      {-86400, ""},
      {0, "just now"},
      {9, "just now"},
      {10, "10 seconds ago"},
      {59, "59 seconds ago"},
      {60, "1 minute ago"},
      {119, "1 minute ago"},
      {120, "2 minutes ago"},
      {3599, "59 minutes ago"},
      {3600, "1 hour ago"},
      {86399, "23 hours ago"},
      {86400, "1 day ago"},
      {40 * 86400 + 5, "40 days ago"},
  };
  // The streamed seconds name the row that failed, since the loop shares one source line.
  for (const auto& [seconds, want] : cases) EXPECT_EQ(RelativeTime(seconds), want) << seconds;
}

TEST_F(StatusViewTest, ClockTimeInTheLocalZone) {
  // 60 seconds before kNow is 09:45:40, and the seconds are dropped.
  EXPECT_EQ(ClockTime(kNow - 60, kNow), "09:45");
  // Exactly a day earlier shows the same time of day, so the date has to be added; the year
  // appears only when it differs from that of `now`, as in the next check.
  EXPECT_EQ(ClockTime(kNow - 86400, kNow), "Jul 2, 09:46");
  EXPECT_EQ(ClockTime(kNow - 200 * 86400, kNow), "Dec 16, 2023, 09:46");
  EXPECT_EQ(ClockTime(kNow + 3600, kNow), "10:46");
  // A negative time yields an empty string, not a date in 1969.
  EXPECT_EQ(ClockTime(-1, kNow), "");
  // Another zone, another day.
  setenv("TZ", "XST-14", 1);
  // POSIX offsets count westward, so "XST-14" is 14 hours ahead of UTC and kNow becomes 23:46:40
  // on Jul 3.
  tzset();
  EXPECT_EQ(ClockTime(kNow - 60, kNow), "23:45");
  // The same instant printed as a bare "10:46" under UTC. Here it falls after local midnight, so
  // it gains a date: days are compared in the local zone, not in UTC.
  EXPECT_EQ(ClockTime(kNow + 3600, kNow), "Jul 4, 00:46");
}

TEST_F(StatusViewTest, WhatTheHomePageSays) {
  struct Case {
    const char* name;
    SyncStatus status;
    std::string text;
    // Defaults to false so that only the rows with a refused token need to spell it out.
    bool token_refused = false;
  };
  // Carries a finished pass as well, to show that a running pass takes precedence over the last
  // result.
  SyncStatus running;
  running.running = sync::RunningPass{PassReason::kSyncNow, kNow - 3};
  running.last = Pass(600, PassEnd::kSyncComplete, 2);
  SyncStatus pending = With(Pass(600, PassEnd::kSyncComplete, 2));
  pending.pending = true;
  // The wording depends on `end` together with the error code: kProtocol reads as a service error
  // after kTokenRefreshFailed but as an unreadable library after kQueryBooksFailed. The raw error
  // text is not shown in any row. When the pass ended after kNow, RelativeTime gives nothing and
  // the line drops its time phrase.
  const Case cases[] = {
      {"no pass yet", SyncStatus{}, "No sync yet"},
      {"a pass before the device was connected", With(Pass(5, PassEnd::kNotAuthenticated)), "No sync yet"},
      {"running", running, "Syncing\u2026"},
      {"asked for", pending, "Syncing\u2026"},
      {"two sent", With(Pass(180, PassEnd::kSyncComplete, 2, 7)), "Last sync 3 minutes ago: 2 books sent"},
      {"one sent", With(Pass(3, PassEnd::kSyncComplete, 1)), "Last sync just now: 1 book sent"},
      {"some failed", With(BooksFailed(Pass(7200, PassEnd::kSyncComplete, 3, 0, 1), ErrorCode::kNetwork)),
       "Last sync 2 hours ago: 3 books sent, 1 failed: the service could not be reached"},
      {"only failures", With(BooksFailed(Pass(60, PassEnd::kSyncComplete, 0, 4, 2), ErrorCode::kProtocol)),
       "Last sync 1 minute ago: 2 books failed: the service answered with an error"},
      {"a book unreadable", With(BooksFailed(Pass(60, PassEnd::kSyncComplete, 0, 0, 1), ErrorCode::kBusy)),
       "Last sync 1 minute ago: 1 book failed: the library was busy"},
      {"nothing new", With(Pass(60, PassEnd::kSyncComplete, 0, 4)), "Last sync 1 minute ago: everything up to date"},
      {"empty library", With(Pass(60, PassEnd::kSyncComplete)), "Last sync 1 minute ago: no highlights to send"},
      {"token refused",
       With(Failed(Pass(720, PassEnd::kTokenRefreshFailed), ErrorCode::kUnauthenticated,
                   "refresh token: refreshToken: token revoked")),
       "Last sync failed 12 minutes ago: the service refused the stored token \u2014 connect again", true},
      {"access token refused on a request",
       With(Failed(Pass(60, PassEnd::kTokenRefused, 1), ErrorCode::kUnauthenticated,
                   "the service refused the access token")),
       "Last sync failed 1 minute ago: the service refused the stored token \u2014 connect again", true},
      {"service unreachable",
       With(Failed(Pass(720, PassEnd::kTokenRefreshFailed), ErrorCode::kNetwork, "refresh token: graphql request")),
       "Last sync failed 12 minutes ago: the service could not be reached"},
      {"service error",
       With(Failed(Pass(720, PassEnd::kTokenRefreshFailed), ErrorCode::kProtocol, "refresh token: graphql http 500: ")),
       "Last sync failed 12 minutes ago: the service answered with an error"},
      {"library missing",
       With(Failed(Pass(120, PassEnd::kCopyDatabaseFailed), ErrorCode::kNotFound, "open kobo database: missing")),
       "Library not available (USB storage?) \u2014 tried 2 minutes ago"},
      {"library unreadable",
       With(Failed(Pass(120, PassEnd::kQueryBooksFailed), ErrorCode::kProtocol, "query books: not a database")),
       "Last sync failed 2 minutes ago: the library could not be read"},
      {"clock not set",
       With(Failed(Pass(60, PassEnd::kClockBehind), ErrorCode::kInvalidArgument,
                   "the wall clock is before the build date")),
       "Last sync failed 1 minute ago: the device's clock is not set yet"},
      {"records not saved",
       With(Failed(Pass(120, PassEnd::kSyncComplete, 2), ErrorCode::kIo, "rename: no space")),
       "Last sync failed 2 minutes ago: the book records could not be saved"},
      {"clock went back", With(Pass(-3600, PassEnd::kSyncComplete, 2)), "Last sync: 2 books sent"},
      {"clock went back, library missing",
       With(Failed(Pass(-3600, PassEnd::kCopyDatabaseFailed), ErrorCode::kNotFound, "gone")),
       "Library not available (USB storage?)"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to the failure message of each check in this iteration.
    SCOPED_TRACE(c.name);
    const SyncLine line = DescribeSync(c.status, kNow);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.token_refused, c.token_refused);
    // The absolute time goes with every finished pass the line is about.
    const bool about_a_pass = c.text.rfind("Last sync", 0) == 0 || c.text.rfind("Library", 0) == 0;
    // `last` may be read only in the first branch: the "no pass yet" row has none. Rows reading
    // "No sync yet" or "Syncing" expect an empty `when`, even if a finished pass is on record.
    EXPECT_EQ(line.when, about_a_pass ? ClockTime(c.status.last->ended, kNow) : "");
  }
}

TEST_F(StatusViewTest, StatusAsJson) {
  using nlohmann::json;
  // Both sides are parsed before comparing, so key order and spacing don't matter, while absent
  // values must still appear as null.
  EXPECT_EQ(json::parse(StatusJson(SyncStatus{})),
            json::parse(R"({"running":null,"pending":false,"nextTimedPass":null,"passes":0,"lastPass":null})"));

  // The quotes inside the error check that the text is escaped on its way into the JSON.
  SyncStatus status = With(Failed(Pass(720, PassEnd::kTokenRefreshFailed), ErrorCode::kUnauthenticated,
                                  "refresh token: refreshToken: token \"revoked\""));
  // Unlike the home page's line, the JSON reports the running pass, the pending request and the
  // last pass side by side.
  status.running = sync::RunningPass{PassReason::kWifiUp, kNow - 2};
  status.pending = true;
  status.next_timed_pass = kNow + 600;
  status.passes = 7;
  EXPECT_EQ(json::parse(StatusJson(status)), json::parse(R"({
      "running": {"reason": "wifi up", "started": 1719999998},
      "pending": true, "nextTimedPass": 1720000600, "passes": 7,
      "lastPass": {"reason": "timer", "started": 1719999276, "ended": 1719999280, "end": "token refresh failed",
                   "failed": true, "error": "refresh token: refreshToken: token \"revoked\"",
                   "tokenRefused": true, "libraryMissing": false,
                   "booksSent": 0, "booksUpToDate": 0, "booksFailed": 0}})"));

  // Books that failed alone say why in "error", by their code: a text that
  // quotes the book never reaches it. The pass itself did not fail.
  status = With(BooksFailed(Pass(60, PassEnd::kSyncComplete, 1, 0, 2), ErrorCode::kProtocol));
  json books_failed = json::parse(StatusJson(status))["lastPass"];
  EXPECT_EQ(books_failed["failed"], false);
  // Same words as the home page uses after its time phrase, though `failed` is false and the
  // record's own `error` was left empty.
  EXPECT_EQ(books_failed["error"], "2 books failed: the service answered with an error");
  EXPECT_EQ(books_failed["booksFailed"], 2);

  // The access token refused on a request of the pass: as a refused refresh.
  status = With(Failed(Pass(60, PassEnd::kTokenRefused, 1), ErrorCode::kUnauthenticated,
                       "the service refused the access token"));
  const json refused = json::parse(StatusJson(status))["lastPass"];
  EXPECT_EQ(refused["end"], "token refused");
  EXPECT_EQ(refused["failed"], true);
  EXPECT_EQ(refused["tokenRefused"], true);

  // Each reason and end in its log words; a library that is missing.
  status = With(Failed(Pass(1, PassEnd::kCopyDatabaseFailed), ErrorCode::kNotFound, "bad \xff name"));
  // Replaces the kTimer that Pass() sets; With() was given a record, so `last` holds a value.
  status.last->reason = PassReason::kLibraryBack;
  const json missing = json::parse(StatusJson(status))["lastPass"];
  EXPECT_EQ(missing["reason"], "library back");
  EXPECT_EQ(missing["end"], "copy database failed");
  EXPECT_EQ(missing["libraryMissing"], true);
  // The byte \xff can't occur in UTF-8, and a JSON parser would reject it. It must come out as
  // U+FFFD, the replacement character, whose three UTF-8 bytes are expected here.
  EXPECT_EQ(missing["error"], "bad \xef\xbf\xbd name");
}

}  // namespace
}  // namespace bindle::web
