/*
 * Checks the two decisions about where a request comes from: whether its Host names this device,
 * and whether a browser says that another site sent it. Both are tables of inputs with the wanted
 * answer. The second compares Origin and Referer with the request's own Host header.
 */
#include "web/request_origin.h"

#include <gtest/gtest.h>

namespace bindle::web {
namespace {

TEST(IsDeviceHostTest, OnlyTheDevicesOwnNamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  };
  // A name matches whole and in any letter case; an address must be complete, and an IPv6 one in
  // brackets. The port may be missing or must be 5626: "56260" and an empty one after the colon
  // are both refused.
  const Case cases[] = {
      {"bindle-kobo.local", true},
      {"bindle-kobo.local:5626", true},
      {"BINDLE-Kobo.Local:5626", true},
      {"localhost", true},
      {"localhost:5626", true},
      {"192.168.1.23", true},
      {"192.168.1.23:5626", true},
      {"[::1]", true},
      {"[::1]:5626", true},
      {"[fe80::1:2]:5626", true},
      // A name an attacker's page can re-point at the device.
      {"evil.example", false},
      {"evil.example:5626", false},
      {"bindle-kobo.local.evil.example:5626", false},
      {"localhost.evil.example", false},
      {"192.168.1.23.nip.io:5626", false},
      // Other ports, malformed addresses, nothing at all.
      {"bindle-kobo.local:80", false},
      {"localhost:", false},
      {"192.168.1.23:56260", false},
      {"::1", false},
      {"[::1", false},
      {"[evil.example]", false},
      {"1.2.3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsDeviceHost(c.host, "bindle-kobo.local", 5626), c.want);
  }
}

TEST(FromAnotherSiteTest, WhatABrowserSaysAboutWhereARequestCameFrom) {
  struct Case {
    httplib::Headers headers;
    bool want;
  };
  // Host, port and the http scheme must all match, and the host must end where the port does, so a
  // longer name or "56260" that merely begins alike counts as another site. No header at all
  // counts as not from another site.
  const Case cases[] = {
      {{}, false},  // not from a browser page, or from one too old to say
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},  // typed into the address bar
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Origin", "http://bindle-kobo.local:5626"}}, false},
      {{{"Origin", "http://evil.example"}}, true},
      {{{"Referer", "http://bindle-kobo.local:5626/"}}, false},
      {{{"Referer", "http://BINDLE-KOBO.local:5626"}}, false},
      {{{"Referer", "http://evil.example/page"}}, true},
      {{{"Referer", "http://bindle-kobo.local:5626.evil.example/"}}, true},
      {{{"Referer", "http://bindle-kobo.local:56260/"}}, true},
      {{{"Referer", "https://bindle-kobo.local:5626/"}}, true},
      // What an <img> on another site sends in Chromium.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Referer", "http://evil.example/"}}, true},
  };
  for (const Case& c : cases) {
    httplib::Request request;
    request.headers = c.headers;
    // The yardstick that each Origin and Referer is compared with.
    request.headers.emplace("Host", "bindle-kobo.local:5626");
    // begin() of an empty header map must not be dereferenced, hence the check.
    EXPECT_EQ(FromAnotherSite(request), c.want) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

}  // namespace
}  // namespace bindle::web
