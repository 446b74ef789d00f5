/*
 * Checks the links the device hands to a browser and the developer settings that redirect them.
 * CallbackURL() makes the address the browser returns to, and BuildConnectURL() places it,
 * escaped, in the query of the connect page's address. A Config reads the overrides from the state
 * store and the host name from a HeldName, so later changes to either show in the links it
 * returns. The fixture gives each test a store in a fresh folder.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/build_info.h"
#include "config/url.h"
#include "support/temp_dir.h"

namespace bindle::config {
namespace {

// The device's host name and web port as these tests give them.
constexpr char kHost[] = "bindle-kobo";
// EncodedCallback() spells out this port and kHost by hand, so a change to either must be made
// there too.
constexpr int kPort = 5626;

// The callback URL as it reads inside a query.
std::string EncodedCallback() { return "http%3A%2F%2Fbindle-kobo.local%3A5626%2Fcallback"; }

// Phones send only names under .local to mDNS: a bare host name would
// leave the browser on a name nothing resolves after signing in.
TEST(CallbackURL, NamesTheAdvertisedHostOnTheWebPort) {
  EXPECT_EQ(CallbackURL(kHost, kPort), "http://bindle-kobo.local:5626/callback");
  EXPECT_EQ(QueryEscape(CallbackURL(kHost, kPort)), EncodedCallback());
  EXPECT_EQ(CallbackURL("reader-2", 8080), "http://reader-2.local:8080/callback");
}

struct ConnectCase {
  const char* name;
  std::string base;
  std::string want;  // "{cb}" stands for the encoded callback URL
};

std::string Expand(std::string text) {
  const std::string marker = "{cb}";
  // The search restarts from the beginning after each replacement; it ends because the encoded URL
  // does not itself contain the marker.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), EncodedCallback());
  }
  return text;
}

TEST(BuildConnectURL, Cases) {
  // A base that parses has its path replaced by /connect and its query decoded, sorted by key and
  // encoded again; values of one key keep their order. So q=a+b%21, q=%2F and k%20y=1 come out as
  // k+y=1, q=a+b%21, q=%2F, after the callback. A bad escape in the query costs just its pair, but
  // one in the path makes the whole base unreadable. Then the suffix is simply appended to the
  // text as it stands, even behind an existing query.
  const ConnectCase cases[] = {
      {"plain origin", "https://bindle.app", "https://bindle.app/connect?callback={cb}"},
      {"path dropped, keys sorted", "https://x.test/app?ref=x", "https://x.test/connect?callback={cb}&ref=x"},
      {"old callback replaced", "https://x.test/?zoo=1&callback=old", "https://x.test/connect?callback={cb}&zoo=1"},
      {"fragment kept", "https://x.test/a?b=c#top", "https://x.test/connect?b=c&callback={cb}#top"},
      {"pair with semicolon dropped", "https://x.test?a=1;b=2&c=3", "https://x.test/connect?c=3&callback={cb}"},
      {"bad escape in query dropped", "https://x.test?a=%zz&b=%4", "https://x.test/connect?callback={cb}"},
      {"empty pairs dropped, bare key kept", "https://x.test?&&flag&", "https://x.test/connect?callback={cb}&flag="},
      {"values re-encoded in order", "https://x.test?q=a+b%21&q=%2F&k%20y=1",
       "https://x.test/connect?callback={cb}&k+y=1&q=a+b%21&q=%2F"},
      {"user info and port kept", "http://me:pw@localhost:8080/x", "http://me:pw@localhost:8080/connect?callback={cb}"},
      {"IPv6 host kept", "http://[::1]:9000", "http://[::1]:9000/connect?callback={cb}"},
      {"bare word is a relative path", "bindle", "/connect?callback={cb}"},
      {"empty base", "", "/connect?callback={cb}"},
      {"control character: concatenation", "https://x.test/a\n?q=1", "https://x.test/a\n?q=1/connect?callback={cb}"},
      {"malformed escape in path: concatenation", "https://x.test/%G0", "https://x.test/%G0/connect?callback={cb}"},
      {"port not a number: concatenation", "https://x.test:80a/app", "https://x.test:80a/app/connect?callback={cb}"},
  };
  for (const ConnectCase& c : cases) {
    EXPECT_EQ(BuildConnectURL(c.base, kHost, kPort), Expand(c.want)) << c.name;
  }
}

TEST(QueryEscape, KeepsOnlyUnreservedBytes) {
  // A space turns into "+", so a real plus sign has to become %2B to stay distinct. The two bytes
  // of the last character are escaped one by one, with upper-case hex digits.
  EXPECT_EQ(QueryEscape("aZ09-_.~ /?&=+%\xC3\xA9"), "aZ09-_.~+%2F%3F%26%3D%2B%25%C3%A9");
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Load());
  }
  void SetDev(bool on, const std::string& connect, const std::string& api) {
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(config_.SetDevMode(on, connect, api));
  }
  // A state store in a fresh folder of its own, removed afterwards.
  support::TempDir dir_;
  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // store that uses it and outlive it, and config_ comes last because it is made from store_ and
  // host_.
  state::Manager store_{dir_.path()};
  HeldName host_{kHost};
  Config config_ = New(store_, host_, kPort);
};

TEST_F(ConfigTest, DefaultsWithoutDeveloperSettings) {
  EXPECT_FALSE(config_.IsDevMode());
  EXPECT_EQ(config_.GetBaseURL(), kDefaultBaseUrl);
  EXPECT_EQ(config_.GetAPIURL(), kDefaultApiUrl);
  EXPECT_EQ(config_.GetConnectURL(), std::string(kDefaultBaseUrl) + "/connect?callback=" + EncodedCallback());
}

TEST_F(ConfigTest, OverrideRule) {
  struct Case {
    bool dev_mode;
    std::string connect, api;
    std::string want_base, want_api;
  };
  // An override counts when developer mode is on and its own value is not empty; the two addresses
  // are decided apart, so one may be replaced while the other keeps its default. Spaces are not
  // trimmed.
  const Case cases[] = {
      {true, "http://dev.test", "http://dev.test/graphql", "http://dev.test", "http://dev.test/graphql"},
      {true, "", "http://dev.test/graphql", kDefaultBaseUrl, "http://dev.test/graphql"},
      {true, "http://dev.test", "", "http://dev.test", kDefaultApiUrl},
      {false, "http://dev.test", "http://dev.test/graphql", kDefaultBaseUrl, kDefaultApiUrl},
      {true, " untrimmed ", "x", " untrimmed ", "x"},
  };
  for (const Case& c : cases) {
    // The cases share one store, so each call must overwrite both addresses, an empty one
    // included, or the value of an earlier case would show through.
    SetDev(c.dev_mode, c.connect, c.api);
    EXPECT_EQ(config_.IsDevMode(), c.dev_mode);
    EXPECT_EQ(config_.GetBaseURL(), c.want_base) << c.connect;
    EXPECT_EQ(config_.GetAPIURL(), c.want_api) << c.api;
  }
}

TEST_F(ConfigTest, SetDevModeStoresTheValuesUnchanged) {
  SetDev(true, "http://a.test/x?y=1", "");
  auto stored = store_.GetDevConfig();
  EXPECT_TRUE(stored->dev_mode());
  EXPECT_EQ(stored->connect_url(), "http://a.test/x?y=1");
  EXPECT_EQ(stored->api_url(), "");
  // The stored path /x gives way to /connect, and y sorts after callback.
  EXPECT_EQ(config_.GetConnectURL(), "http://a.test/connect?callback=" + EncodedCallback() + "&y=1");
}

// The connect link follows the mDNS name the device holds, which can change
// while it runs; the rest of the link stays as built for the built-in name.
TEST_F(ConfigTest, TheConnectLinkNamesTheHeldHostName) {
  HeldName held("bindle-kobo-2");
  const Config config = New(store_, held, kPort);
  // Set through config_ but seen by config as well, because both were made from the same store.
  SetDev(true, "http://a.test/x?y=1", "");
  EXPECT_EQ(config.HostName(), "bindle-kobo-2");
  EXPECT_EQ(config.GetConnectURL(), "http://a.test/connect?callback=http%3A%2F%2Fbindle-kobo-2.local%3A5626%2Fcallback&y=1");
  // Renaming after config was built must still reach its links, so the name is looked up at each
  // call and not copied at the start.
  held.Set(kHost);
  EXPECT_EQ(config.GetConnectURL(), config_.GetConnectURL());
  EXPECT_EQ(config_.HostName(), kHost);
}

}  // namespace
}  // namespace bindle::config
