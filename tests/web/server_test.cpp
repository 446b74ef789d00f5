// The web handlers, driven through a real router on 127.0.0.1 with an HTTP
// client, against a state store and a log folder in a temporary directory.
#include "web/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/build_info.h"
#include "web/status_json.h"
#include "web/status_view.h"
#include "web/web_harness.h"

namespace bindle::web {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kPlain[] = "text/plain; charset=utf-8";

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes the expected dates certain: 1709681400 is 23:30 on Mar 5, 2024 in UTC,
    // but already Mar 6 further east.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  Harness web_{fs::path()};
};

// Checks a plain-text answer whole: the body is the message with one line feed, nothing more. The
// ASSERT leaves only this helper, so the calling test goes on after a failed request.
void ExpectPlain(const httplib::Result& result, int status, const std::string& message) {
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, status);
  EXPECT_EQ(result->body, message + "\n");
  EXPECT_EQ(result->get_header_value("Content-Type"), kPlain);
}

void ExpectRedirect(const httplib::Result& result, const std::string& target) {
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  // 303 makes the browser fetch the target with GET whatever the method was, so reloading the page
  // does not send a form again.
  EXPECT_EQ(result->status, 303);
  EXPECT_EQ(result->get_header_value("Location"), target);
}

TEST_F(WebTest, UnregisteredPathsAnswer404) {
  httplib::Client client = web_.Client();
  // Routes match the whole path exactly: a trailing slash, also an encoded one, a doubled slash or
  // another letter case is a different path.
  for (const char* path : {"/callback/", "/logs/", "/devmodeon/", "/index.html", "/x/y", "//callback",
                           "/callback%2F", "/Logs"}) {
    SCOPED_TRACE(path);
    ExpectPlain(client.Get(path), 404, "404 page not found");
    ExpectPlain(client.Post(path, "a=b", "application/x-www-form-urlencoded"), 404, "404 page not found");
  }
  // A near miss of "/callback" must not have stored anything or asked for a sync.
  EXPECT_EQ(web_.triggers(), 0);
  EXPECT_FALSE(web_.store().IsAuthenticated());
}

TEST_F(WebTest, EveryMethodReachesTheRoutes) {
  httplib::Client client = web_.Client();
  // The route answers the same for each of these methods, and also with no tokens stored.
  ExpectRedirect(client.Get("/logout"), "/");
  ExpectRedirect(client.Post("/logout"), "/");
  ExpectRedirect(client.Put("/logout"), "/");
  ExpectRedirect(client.Patch("/logout"), "/");
  ExpectRedirect(client.Delete("/logout"), "/");
  ExpectRedirect(client.Options("/logout"), "/");
  auto head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A HEAD answer carries the status but no body.
  EXPECT_EQ(head->body, "");
  // The query is not part of the path, so this still reaches the home page.
  auto put = client.Put("/?x=1", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->get_header_value("Content-Type"), kHtml);
}

TEST_F(WebTest, HomePageWhileNotConnected) {
  // Book records left over do not show while no token is stored.
  AddBook(web_.store(), "id", "Leftover", {}, 1, 1);
  auto page = web_.Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), kHtml);
  EXPECT_THAT(page->body,
              AllOf(HasSubstr("<title>Bindle</title>"), HasSubstr("Connect your Kobo to sync highlights to Bindle."),
                    // The link is computed and its "&" escaped for the attribute.
                    HasSubstr("href=\"" + std::string(kDefaultBaseUrl) + "/connect?callback=http"),
                    HasSubstr(">Connect</a>"), HasSubstr("Version abc1234"), Not(HasSubstr("Leftover")),
                    Not(HasSubstr("Dev Mode")), Not(HasSubstr("Disconnect Device")), Not(HasSubstr("<script"))));
}

TEST_F(WebTest, HomePageListsBooksAsText) {
  ASSERT_TRUE(web_.store().SetTokens("access", "refresh"));
  AddBook(web_.store(), "a", "Older <b>&\"'", {"Ann"}, 1, 1704794400);
  AddBook(web_.store(), "b", "Newest", {"Ann", "Bo"}, 2, 1709681400);
  AddBook(web_.store(), "c", "Undated", {}, 0, 0);
  // It has the latest time of all, so it would head the list if books without a title were shown.
  AddBook(web_.store(), "d", "", {"Hidden Author"}, 9, 1709999999);
  auto page = web_.Client().Get("/");
  ASSERT_TRUE(page);
  const std::string& body = page->body;
  EXPECT_THAT(body, AllOf(HasSubstr("Connected</p>"), HasSubstr("href=\"/logout\">Disconnect Device</a>"),
                          Not(HasSubstr("No books synced yet.")), Not(HasSubstr("Hidden Author")),
                          Not(HasSubstr(">Connect</a>"))));
  // The escaping covers both quote characters too, so the title cannot end an attribute or a tag.
  EXPECT_THAT(body, HasSubstr(">Older &lt;b&gt;&amp;&quot;&#39;</p>"));
  EXPECT_THAT(body, HasSubstr(">Ann, Bo</p>"));
  EXPECT_THAT(body, HasSubstr(">2 highlights \u00b7 Mar 5, 2024</p>"));
  EXPECT_THAT(body, HasSubstr(">1 highlight \u00b7 Jan 9, 2024</p>"));
  EXPECT_THAT(body, HasSubstr(">0 highlights</p>"));  // no date, no separator
  // Newest first, undated last.
  const auto newest = body.find("Newest"), older = body.find("Older"), undated = body.find("Undated");
  EXPECT_LT(newest, older);
  EXPECT_LT(older, undated);
}

TEST_F(WebTest, HomePageEmptyStateAndDevTag) {
  ASSERT_TRUE(web_.store().SetTokens("access", "refresh"));
  httplib::Client client = web_.Client();
  // Switched on through the form, with empty URLs, so the tag depends on the mode alone.
  ExpectRedirect(client.Post("/devmodeon", "enabled=on&connect_url=&api_url=", "application/x-www-form-urlencoded"),
                 "/devmodeon");
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, AllOf(HasSubstr("No books synced yet.<br>Highlights will appear after the first sync."),
                                HasSubstr(">Dev Mode</span>")));
}

TEST(WebRestoreTest, TheHomePageSaysOnceThatTheLinkWasRestored) {
  // The notice is the entry's one-shot flag; the page takes it only when it
  // can show it (connected).
  std::atomic<bool> unseen{true};
  WebOptions options;
  // exchange returns the old value and clears the flag in one step, so just one call gets true
  // even if two pages are rendered at once.
  options.restore_notice = [&unseen] { return unseen.exchange(false); };
  Harness web(fs::path(), std::move(options));
  httplib::Client client = web.Client();
  const std::string notice = "The link was restored after a firmware update.";
  // This page must not use up the notice: it is still due on the first connected page below.
  auto unlinked = client.Get("/");
  ASSERT_TRUE(unlinked);
  EXPECT_THAT(unlinked->body, Not(HasSubstr(notice)));

  ASSERT_TRUE(web.store().SetTokens("access", "refresh"));
  auto first = client.Get("/");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->body, HasSubstr(notice));
  // The flag was cleared by the page before, so the notice is gone on a reload.
  auto second = client.Get("/");
  ASSERT_TRUE(second);
  EXPECT_THAT(second->body, Not(HasSubstr(notice)));
}

TEST_F(WebTest, CallbackStoresTokensAndAsksForASync) {
  httplib::Client client = web_.Client();
  auto page = client.Get("/callback?access_token=a1&refresh_token=r1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, AllOf(HasSubstr("<title>Bindle - Connected</title>"),
                                HasSubstr("Your device is linked. Highlights will begin syncing automatically."),
                                HasSubstr("href=\"/\">Done</a>")));
  EXPECT_EQ(web_.store().GetUserState()->access_token(), "a1");
  // One request asks for one sync; the count goes to 2 after the second connection.
  EXPECT_EQ(web_.triggers(), 1);

  // A second connection replaces the pair and asks again.
  ASSERT_TRUE(client.Get("/callback?refresh_token=r2&access_token=a2"));
  EXPECT_EQ(web_.store().GetUserState()->access_token(), "a2");
  EXPECT_EQ(web_.store().GetUserState()->refresh_token(), "r2");
  EXPECT_EQ(web_.triggers(), 2);
  EXPECT_THAT(web_.LogFile(), HasSubstr("device connected successfully"));
  // The tokens ride in the URL: no log line may carry them.
  EXPECT_THAT(web_.LogFile(), AllOf(Not(HasSubstr("a2")), Not(HasSubstr("r2"))));
}

// Another device may hold the built-in name: the name this one holds now is
// the one the page shows, the connect link calls back and the callback takes.
TEST(WebHostNameTest, TheHeldNameIsShownLinkedAndAccepted) {
  // Declared before the harness, which gets a pointer to it, so it is still there while the server
  // shuts down.
  HeldName held("bindle-kobo-2");
  Harness web(fs::path(), {}, &held);
  httplib::Client client = web.Client();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, AllOf(HasSubstr("<p class=\"device\">This device: bindle-kobo-2.local</p>\n"
                                          "<p class=\"version\">Version abc1234</p>"),
                                HasSubstr("/connect?callback=http%3A%2F%2Fbindle-kobo-2.local%3A5626%2Fcallback\"")));

  // The name changes while the server runs, and the next page must show it, so it cannot be fixed
  // at the start.
  held.Set("bindle-kobo-3");
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, AllOf(HasSubstr("This device: bindle-kobo-3.local"), Not(HasSubstr("bindle-kobo-2")),
                                HasSubstr("callback=http%3A%2F%2Fbindle-kobo-3.local%3A5626%2Fcallback")));

  // mDNS cannot listen on the Wi-Fi: nobody finds the name, and the page says so.
  held.SetUnanswered(true);
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body,
              HasSubstr("This device: bindle-kobo-3.local (not announced: mDNS cannot listen on the Wi-Fi)</p>"));
  held.SetUnanswered(false);

  // The Host header needs the port the test server really listens on, while the link on the page
  // names 5626.
  const std::string port = std::to_string(web.port());
  // This name was the device's own until the change above; now it is refused before the tokens are
  // looked at, so there is no trigger.
  ExpectPlain(client.Get("/callback?access_token=a1&refresh_token=r1", {{"Host", "bindle-kobo-2.local:" + port}}),
              403, "unknown host name refused");
  EXPECT_EQ(web.triggers(), 0);
  auto linked = client.Get("/callback?access_token=a1&refresh_token=r1", {{"Host", "bindle-kobo-3.local:" + port}});
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, 200);
  EXPECT_EQ(web.store().GetUserState()->access_token(), "a1");
}

TEST_F(WebTest, CallbackWithoutBothTokensChangesNothing) {
  // With a pair already stored, a request that is refused too late would show as a changed token.
  ASSERT_TRUE(web_.store().SetTokens("old-access", "old-refresh"));
  httplib::Client client = web_.Client();
  // An empty value counts as missing, and so does a token whose value contains a semicolon.
  for (const char* target : {"/callback", "/callback?access_token=only", "/callback?refresh_token=only",
                             "/callback?access_token=&refresh_token=r", "/callback?access_token=a;&refresh_token=r"}) {
    SCOPED_TRACE(target);
    ExpectPlain(client.Get(target), 400, "missing access_token or refresh_token");
  }
  // Tokens in a form body do not count.
  ExpectPlain(client.Post("/callback", "access_token=a&refresh_token=r", "application/x-www-form-urlencoded"), 400,
              "missing access_token or refresh_token");
  EXPECT_EQ(web_.store().GetUserState()->access_token(), "old-access");
  EXPECT_EQ(web_.store().GetUserState()->refresh_token(), "old-refresh");
  EXPECT_EQ(web_.triggers(), 0);
}

TEST_F(WebTest, LogoutForgetsTokensAndBooksButKeepsDeveloperSettings) {
  httplib::Client client = web_.Client();
  // Logging out with nothing stored is no error.
  ExpectRedirect(client.Get("/logout"), "/");  // while not connected
  ASSERT_TRUE(web_.store().SetTokens("a", "r"));
  AddBook(web_.store(), "id", "Book", {}, 1, 1);
  ExpectRedirect(client.Post("/devmodeon", "enabled=on&connect_url=http://dev&api_url=http://api",
                             "application/x-www-form-urlencoded"),
                 "/devmodeon");
  ExpectRedirect(client.Get("/logout"), "/");
  EXPECT_FALSE(web_.store().IsAuthenticated());
  EXPECT_EQ(web_.store().GetDeviceState()->books_size(), 0);
  // Developer settings are stored apart from the tokens and books, so a logout leaves both the
  // switch and the URL.
  EXPECT_TRUE(web_.store().GetDevConfig()->dev_mode());
  EXPECT_EQ(web_.store().GetDevConfig()->connect_url(), "http://dev");
}

TEST_F(WebTest, LogsPageNewestFirstAsText) {
  std::ofstream(web_.dir() / "logs") << "first\n\nthird <script>&\r\nfourth\n\n";
  auto page = web_.Client().Get("/logs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string& body = page->body;
  EXPECT_THAT(body, AllOf(HasSubstr("<title>Bindle - Logs</title>"), Not(HasSubstr("No logs recorded yet.")),
                          HasSubstr(">third &lt;script&gt;&amp;\r</div>"), Not(HasSubstr("<script>"))));
  // The brackets around each text make sure that a whole line is found. The empty line has no
  // text, so it is found by its empty element.
  const auto fourth = body.find(">fourth<"), third = body.find(">third"), empty = body.find("\"line\"></div>"),
             first = body.find(">first<");
  // Once the empty line is known to be there, the two comparisons with it and "third" also prove
  // that "fourth" and "third" were found, since a missing one would have the largest position.
  ASSERT_NE(empty, std::string::npos);
  EXPECT_LT(fourth, third);
  EXPECT_LT(third, empty);
  EXPECT_LT(empty, first);
}

TEST_F(WebTest, LogsPageWithoutLines) {
  httplib::Client client = web_.Client();
  // No file has been written here: a missing log gives the same page as one without lines.
  auto missing = client.Get("/logs");
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->body, HasSubstr("No logs recorded yet."));

  std::ofstream(web_.dir() / "logs") << "\n\n\n";  // only line feeds: one empty line
  auto feeds = client.Get("/logs");
  ASSERT_TRUE(feeds);
  EXPECT_THAT(feeds->body, AllOf(Not(HasSubstr("No logs recorded yet.")), HasSubstr("\"line\"></div>")));
}

TEST_F(WebTest, DeveloperPageShowsDefaultsWhileOff) {
  // dev_mode stays at its default, false, so the stored URLs exist but must not appear in the
  // form.
  auto off = std::make_shared<state::DevConfig>();
  off->set_connect_url("http://stored-but-off");
  off->set_api_url("http://stored-api");
  ASSERT_TRUE(web_.store().SetDevConfig(off));
  auto page = web_.Client().Get("/devmodeon");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string base = kDefaultBaseUrl, api = kDefaultApiUrl;
  EXPECT_THAT(page->body,
              AllOf(HasSubstr("<title>Bindle - Developer Settings</title>"), HasSubstr("method=\"POST\" action=\"/devmodeon\""),
                    HasSubstr("name=\"enabled\" value=\"on\">"),  // not checked
                    HasSubstr("name=\"connect_url\" value=\"" + base + "\" placeholder=\"" + base + "\""),
                    HasSubstr("name=\"api_url\" value=\"" + api + "\" placeholder=\"" + api + "\""),
                    Not(HasSubstr("stored-but-off"))));
}

TEST_F(WebTest, DeveloperPageShowsStoredSettingsWhileOn) {
  auto on = std::make_shared<state::DevConfig>();
  on->set_dev_mode(true);
  // The quote and bracket would close the input element if they reached the page unescaped.
  on->set_connect_url("http://dev.test/\"><b>");
  ASSERT_TRUE(web_.store().SetDevConfig(on));
  auto page = web_.Client().Get("/devmodeon");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body,
              AllOf(HasSubstr("value=\"on\" checked>"), HasSubstr("value=\"http://dev.test/&quot;&gt;&lt;b&gt;\""),
                    // An empty stored URL: empty field, default as placeholder.
                    HasSubstr("name=\"api_url\" value=\"\" placeholder=\"" + std::string(kDefaultApiUrl) + "\"")));
}

TEST_F(WebTest, DeveloperFormSaves) {
  const std::string base = kDefaultBaseUrl, api = kDefaultApiUrl;
  struct Case {
    const char* name;
    // Each case sends its own request, so that the ways of encoding a form can share the checks
    // below.
    std::function<httplib::Result(httplib::Client&)> send;
    bool dev_mode;
    std::string connect_url, api_url;
  } cases[] = {
      {"url-encoded", [](httplib::Client& c) {
         // The same field is in the query and in the body: the body's value wins, and its percent
         // signs are decoded.
         return c.Post("/devmodeon?connect_url=ignored", "enabled=on&connect_url=http%3A%2F%2Fa&api_url=http://b",
                       "application/x-www-form-urlencoded");
       }, true, "http://a", "http://b"},
      {"multipart", [](httplib::Client& c) {
         // The two empty strings are the file name and content type, which plain form fields do
         // not have.
         return c.Post("/devmodeon", httplib::MultipartFormDataItems{{"enabled", "on", "", ""},
                                                                     {"connect_url", "http://m", "", ""},
                                                                     {"api_url", "http://n", "", ""}});
       }, true, "http://m", "http://n"},
      {"query only", [](httplib::Client& c) {
         // With no form in the body, the fields are taken from the query.
         return c.Post("/devmodeon?enabled=on&connect_url=http://q&api_url=http://r", "", "text/plain");
       }, true, "http://q", "http://r"},
      {"on with empty URLs", [](httplib::Client& c) {
         // Empty URLs are stored as empty and not replaced by the defaults while the mode is on.
         return c.Post("/devmodeon", "enabled=on&connect_url=&api_url=", "application/x-www-form-urlencoded");
       }, true, "", ""},
      {"other value turns it off", [](httplib::Client& c) {
         // Only the value "on" switches the mode on. Otherwise the URLs sent along are dropped and
         // the defaults are stored.
         return c.Post("/devmodeon", "enabled=true&connect_url=http://x&api_url=http://y",
                       "application/x-www-form-urlencoded");
       }, false, base, api},
      {"unchecked switch sends nothing", [](httplib::Client& c) {
         // Browsers leave an unchecked box out of the form, so a missing field has to mean off.
         return c.Post("/devmodeon", "connect_url=http://x&api_url=http://y", "application/x-www-form-urlencoded");
       }, false, base, api},
  };
  // All cases run in order against one store, so the last two start from a configuration that is
  // on and really have to change it.
  httplib::Client client = web_.Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRedirect(c.send(client), "/devmodeon");
    auto stored = web_.store().GetDevConfig();
    EXPECT_EQ(stored->dev_mode(), c.dev_mode);
    EXPECT_EQ(stored->connect_url(), c.connect_url);
    EXPECT_EQ(stored->api_url(), c.api_url);
  }
}

TEST_F(WebTest, DeveloperPageOtherMethodsChangeNothing) {
  httplib::Client client = web_.Client();
  // Held to be compared by pointer below: even storing an equal configuration again would be
  // noticed.
  const auto before = web_.store().GetDevConfig();
  auto get = client.Get("/devmodeon?enabled=on&connect_url=http://x");
  auto head = client.Head("/devmodeon");
  auto put = client.Put("/devmodeon", "enabled=on&connect_url=http://x", "application/x-www-form-urlencoded");
  // The list holds pointers because a Result can be moved but not copied, which an initializer
  // list would need.
  for (const httplib::Result* result : {&get, &head, &put}) {
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->status, 200);
  }
  EXPECT_EQ(web_.store().GetDevConfig(), before);
}

TEST_F(WebTest, DeveloperFormRefusesOtherSites) {
  httplib::Client client = web_.Client();
  const std::string host = "127.0.0.1:" + std::to_string(web_.port());
  const std::string form = "enabled=on&connect_url=http://evil&api_url=http://evil";
  const auto before = web_.store().GetDevConfig();
  // The third Origin begins with the right host but goes on, so comparing only its start would
  // accept it. In the last case the matching Origin does not outweigh a Sec-Fetch-Site that says
  // otherwise.
  for (const httplib::Headers& headers : std::vector<httplib::Headers>{
           {{"Origin", "http://evil.example"}},
           {{"Origin", "null"}},
           {{"Origin", "http://" + host + ".evil.example"}},
           {{"Sec-Fetch-Site", "cross-site"}},
           {{"Sec-Fetch-Site", "same-site"}},
           {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "cross-site"}},
       }) {
    SCOPED_TRACE(headers.begin()->second);
    ExpectPlain(client.Post("/devmodeon", headers, form, "application/x-www-form-urlencoded"), 403,
                "cross-site request refused");
  }
  // The same pointer as before: none of the refused forms stored anything.
  EXPECT_EQ(web_.store().GetDevConfig(), before);

  // The page's own form: same origin.
  ExpectRedirect(client.Post("/devmodeon", {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, form,
                             "application/x-www-form-urlencoded"),
                 "/devmodeon");
  EXPECT_TRUE(web_.store().GetDevConfig()->dev_mode());
}

TEST_F(WebTest, HomePageSaysHowTheLastSyncWentAndOffersSyncNow) {
  sync::PassRecord pass;
  // 180 seconds back on the harness's clock, which the page must show as "3 minutes ago".
  pass.ended = web_.Now() - 180;
  pass.books_sent = 2;
  sync::SyncStatus status;
  status.last = pass;
  web_.SetSyncStatus(status);
  httplib::Client client = web_.Client();

  // Not connected: nothing about passes, no button.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  // The status is already set, so only the missing connection keeps it off the page.
  EXPECT_THAT(page->body, AllOf(Not(HasSubstr("Last sync")), Not(HasSubstr("Sync now"))));

  ASSERT_TRUE(web_.store().SetTokens("access", "refresh"));
  AddBook(web_.store(), "a", "A Book", {}, 1, 1704794400);
  page = client.Get("/");
  ASSERT_TRUE(page);
  // Refers into the current answer, so it must not be used once `page` is assigned again further
  // down.
  const std::string& body = page->body;
  EXPECT_THAT(body, HasSubstr("<span class=\"dot\"></span>Connected</p>\n"
                              "<p class=\"sync\">Last sync 3 minutes ago: 2 books sent"
                              "<span class=\"when\"> \u00b7 " + ClockTime(pass.ended, web_.Now()) + "</span></p>\n"
                              "<form class=\"sync-now\" method=\"post\" action=\"/sync\">"));
  // The order on the page: the sync button, then the books, then the link to disconnect.
  EXPECT_LT(body.find("Sync now"), body.find("A Book"));
  EXPECT_LT(body.find("A Book"), body.find("Disconnect Device"));

  // The page measures from the daemon's clock as it is now.
  web_.clock.Advance(std::chrono::hours(1));
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Last sync 1 hour ago: 2 books sent"));

  // A refused token: the dot is not green.
  pass.failed = true;
  pass.end = sync::PassEnd::kTokenRefreshFailed;
  pass.error_code = ErrorCode::kUnauthenticated;
  // The status holds a copy of the record, so changes to `pass` take effect only when it is
  // assigned and set again.
  status.last = pass;
  web_.SetSyncStatus(status);
  page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, AllOf(HasSubstr("<span class=\"dot refused\"></span>Connected</p>"),
                                HasSubstr("the service refused the stored token \u2014 connect again")));
}

TEST_F(WebTest, StatusIsJsonWithoutTokensOrTitles) {
  ASSERT_TRUE(web_.store().SetTokens("access-secret", "refresh-secret"));
  AddBook(web_.store(), "a", "Secret Title", {}, 1, 1);
  sync::SyncStatus status;
  // An otherwise empty record, so that the answer describes a finished pass.
  status.last = sync::PassRecord{};
  status.last->books_sent = 3;
  status.passes = 4;
  web_.SetSyncStatus(status);
  auto answer = web_.Client().Get("/status");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  // The body must be exactly what StatusJson makes of the same status, so nothing from the store
  // can be added to it.
  EXPECT_EQ(answer->body, StatusJson(status));
  // The match is case-sensitive: the first word would come from a token, the second from the
  // book's title.
  EXPECT_THAT(answer->body, AllOf(Not(HasSubstr("secret")), Not(HasSubstr("Secret"))));
}

TEST_F(WebTest, SyncNowOnlyFromOurOwnPage) {
  httplib::Client client = web_.Client();
  const std::string host = "127.0.0.1:" + std::to_string(web_.port());
  // Each header is enough by itself to have the request refused; the other two need not be there.
  for (const httplib::Headers& headers : std::vector<httplib::Headers>{
           {{"Origin", "http://evil.example"}},
           {{"Sec-Fetch-Site", "cross-site"}},
           {{"Referer", "http://evil.example/"}},
       }) {
    SCOPED_TRACE(headers.begin()->second);
    ExpectPlain(client.Post("/sync", headers, "", "application/x-www-form-urlencoded"), 403,
                "cross-site request refused");
  }
  // No header names another site here, so it is the Host check alone that refuses.
  ExpectPlain(client.Post("/sync", {{"Host", "evil.example:" + std::to_string(web_.port())}}, "",
                          "application/x-www-form-urlencoded"),
              403, "unknown host name refused");
  // Only the form's POST asks: a link cannot.
  ExpectPlain(client.Get("/sync"), 404, "404 page not found");
  // Counted after all the refused requests: not one of them may have started a sync.
  EXPECT_EQ(web_.sync_nows(), 0);

  ExpectRedirect(client.Post("/sync", {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, "",
                             "application/x-www-form-urlencoded"),
                 "/");
  EXPECT_EQ(web_.sync_nows(), 1);
  EXPECT_EQ(web_.triggers(), 0) << "not the connection's trigger";
}

TEST_F(WebTest, LogoutRefusesOtherSites) {
  ASSERT_TRUE(web_.store().SetTokens("a", "r"));
  AddBook(web_.store(), "id", "Book", {}, 1, 1);
  httplib::Client client = web_.Client();
  const std::string host = "127.0.0.1:" + std::to_string(web_.port());
  // Logout also works through a plain link, so the check has to cover GET requests, for which a
  // browser may send a Referer but no Origin.
  for (const httplib::Headers& headers : std::vector<httplib::Headers>{
           // An <img src=".../logout"> on another site, as Chromium sends it.
           {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"},
            {"Referer", "http://evil.example/"}},
           {{"Referer", "http://evil.example/page"}},
           {{"Origin", "http://evil.example"}},
       }) {
    SCOPED_TRACE(headers.rbegin()->second);
    ExpectPlain(client.Get("/logout", headers), 403, "cross-site request refused");
  }
  // Both the tokens and the book must have survived the refused requests.
  EXPECT_TRUE(web_.store().IsAuthenticated());
  EXPECT_EQ(web_.store().GetDeviceState()->books_size(), 1);

  // Our own page's link.
  ExpectRedirect(client.Get("/logout", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "document"},
                                        {"Referer", "http://" + host + "/"}}),
                 "/");
  EXPECT_FALSE(web_.store().IsAuthenticated());
}

TEST_F(WebTest, AnExceptionNeverReachesTheClient) {
  // The trigger is called while the callback is handled, so this makes an exception leave the
  // handler in the middle of a request.
  web_.throw_on_trigger = true;
  auto result = web_.Client().Get("/callback?access_token=a&refresh_token=r");
  ExpectPlain(result, 500, "internal server error");
  // The headers are checked as well, because the HTTP library by default reports the text of an
  // exception in one.
  for (const auto& [name, value] : result->headers) EXPECT_THAT(value, Not(HasSubstr("secret-detail"))) << name;
}

// The library is built without compression: compressing costs the reader
// CPU for every client on the network that offers an encoding.
TEST_F(WebTest, PagesAreNeverCompressed) {
  for (const char* offered : {"gzip, deflate, br", "br", "gzip"}) {
    SCOPED_TRACE(offered);
    httplib::Client client = web_.Client();
    // Keeps the client from unpacking the answer by itself, so the test sees what the server sent.
    client.set_decompress(false);
    auto result = client.Get("/", {{"Accept-Encoding", offered}});
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(result->has_header("Content-Encoding"));
  }
}

TEST_F(WebTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
  httplib::Client client = web_.Client();
  // The path is 20001 characters long with its slash. It is refused for its length, before it
  // could be answered as unknown.
  ExpectPlain(client.Get("/" + std::string(20000, 'a')), 414, "request URI too long");
  ExpectPlain(client.Post("/devmodeon", std::string(200 * 1024, 'x'), "text/plain"), 413, "request body too large");
  // The same client asks again: a refused request must leave the server able to answer.
  auto home = client.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
}

// Faults injected through the store's folder and the templates.

fs::path UnwritableStateDir(const fs::path& parent) {
  // A regular file where the folder should be: every save fails.
  const fs::path blocker = parent / "blocker";
  // A path below a regular file cannot be created by any user, while a folder without write
  // permission would not stop root.
  std::ofstream(blocker) << "x";
  return blocker / "state";
}

TEST(WebFaultTest, StoreFailures) {
  // Declared before the harness, so that the folder is removed only after the server is gone.
  const support::TempDir scratch;
  Harness web(UnwritableStateDir(scratch.path()));
  httplib::Client client = web.Client();

  // Tokens that were not saved must not lead to a sync, so the trigger count stays 0.
  ExpectPlain(client.Get("/callback?access_token=a&refresh_token=r"), 500, "failed to save credentials");
  EXPECT_EQ(web.triggers(), 0);
  // Logging out redirects even though neither the tokens nor the books could be cleared on disk;
  // the failures appear only in the log, which is checked below.
  ExpectRedirect(client.Get("/logout"), "/");
  ExpectPlain(client.Post("/devmodeon", "enabled=on", "application/x-www-form-urlencoded"), 500,
              "failed to save config");

  const std::string log = web.LogFile();
  // Level and component stand between tabs in a log line, and the cause follows as an "error"
  // field.
  EXPECT_THAT(log, AllOf(HasSubstr("\tERROR\tweb\t"), HasSubstr("failed to save tokens"),
                         HasSubstr("failed to clear tokens"), HasSubstr("failed to clear device state"),
                         HasSubstr("failed to save dev config"), HasSubstr("\"error\": ")));
}

TEST(WebFaultTest, LogFileThatCannotBeRead) {
  // The braces matter: with `fs::path()` here the line would declare a function and not a harness.
  Harness web(fs::path{});
  fs::create_directory(web.dir() / "logs");  // a folder in the file's place
  auto page = web.Client().Get("/logs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("No logs recorded yet."));
  // The logger writes to the same place and fails too; the handler's own
  // line goes to standard error, which this test leaves out.
}

TEST(WebFaultTest, TemplateThatDoesNotParse) {
  WebOptions options;
  // Each template name gets the same text, whose section is never closed, so parsing fails for
  // every page.
  options.templates = [](std::string_view) -> std::optional<std::string_view> { return "{{#Open}} never closed"; };
  Harness web(fs::path{}, options);
  httplib::Client client = web.Client();
  // These pages are refused as plain text with status 500, and the message tells that the template
  // is the cause.
  for (const char* path : {"/", "/logs", "/devmodeon"}) {
    auto result = client.Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500) << path;
    EXPECT_THAT(result->body, HasSubstr("does not parse")) << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), kPlain);
  }
  // The callback stores the tokens and asks for a pass before its page fails.
  auto callback = client.Get("/callback?access_token=a&refresh_token=r");
  ASSERT_TRUE(callback);
  // Only the page fails: the checks that follow show that the connection itself was made.
  EXPECT_EQ(callback->status, 500);
  EXPECT_TRUE(web.store().IsAuthenticated());
  EXPECT_EQ(web.triggers(), 1);
}

TEST(WebConcurrencyTest, PagesRenderSideBySide) {
  Harness web(fs::path{});
  ASSERT_TRUE(web.store().SetTokens("a", "r"));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // Eight threads write to the store and read pages at the same time, so the pages are rendered
  // while the records behind them change.
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, t] {
      httplib::Client client = web.Client();
      for (int i = 0; i < 20; ++i) {
        state::BookState book;
        // Each thread writes under an id of its own, so the writes meet in the store but not in
        // one record.
        book.set_title("Book " + std::to_string(t));
        (void)web.store().SetBookState(std::to_string(t), book);
        // Odd rounds fetch the home page, which lists the changing books, and even ones the
        // developer page.
        auto page = client.Get(i % 2 ? "/" : "/devmodeon");
        // The closing tag shows that the page arrived whole. Successes are counted instead of
        // asserted, as a failed ASSERT would leave only this thread's function.
        if (page && page->status == 200 && page->body.find("</html>") != std::string::npos) ++good;
      }
    });
  }
  // The count is final only once every client thread has ended.
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 8 * 20);
}

}  // namespace
}  // namespace bindle::web
