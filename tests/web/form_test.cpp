/*
 * Checks how form and query values are read from an HTTP request. The requests are built by hand
 * and never pass through a server, so the query has to be taken from the raw target. FormValue
 * prefers a body of a form type and falls back to the query, while QueryValue looks at the query
 * alone.
 */
#include "web/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bindle::web {
namespace {

httplib::Request RequestTo(std::string target) {
  httplib::Request request;
  request.method = "POST";
  request.target = std::move(target);
  return request;
}

TEST(FormValueTest, BodyFirstThenQuery) {
  // "enabled" is in both places with different values, which shows that the body wins; "api_url"
  // is only in the query.
  httplib::Request encoded = RequestTo("/devmodeon?enabled=query&api_url=q");
  encoded.set_header("Content-Type", "Application/X-WWW-Form-URLEncoded; charset=UTF-8");
  // With a repeated name, the first value counts.
  encoded.body = "enabled=on&enabled=second";
  EXPECT_EQ(FormValue(encoded, "enabled"), "on");
  EXPECT_EQ(FormValue(encoded, "api_url"), "q");
  EXPECT_EQ(FormValue(encoded, "connect_url"), "");

  httplib::Request multipart = RequestTo("/devmodeon?connect_url=q");
  multipart.set_header("Content-Type", "multipart/form-data; boundary=x");
  multipart.files.emplace("enabled", httplib::MultipartFormData{"enabled", "on", "", ""});
  // The file name marks this part as an upload.
  multipart.files.emplace("api_url", httplib::MultipartFormData{"api_url", "file body", "f.txt", "text/plain"});
  EXPECT_EQ(FormValue(multipart, "enabled"), "on");
  EXPECT_EQ(FormValue(multipart, "connect_url"), "q");
  EXPECT_EQ(FormValue(multipart, "api_url"), "");  // a file is not a form value

  // Another content type: the body is not a form.
  httplib::Request json = RequestTo("/devmodeon?enabled=on");
  json.set_header("Content-Type", "application/json");
  json.body = "enabled=off";
  EXPECT_EQ(FormValue(json, "enabled"), "on");
}

TEST(QueryValueTest, IgnoresTheBody) {
  // "%2B" must decode to a plus sign, and the fragment after "#" must not become part of the last
  // value.
  httplib::Request request = RequestTo("/callback?access_token=a%2Bb&refresh_token=r#frag");
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = "access_token=body";
  EXPECT_EQ(QueryValue(request, "access_token"), "a+b");
  EXPECT_EQ(QueryValue(request, "refresh_token"), "r");
  EXPECT_EQ(QueryValue(RequestTo("/callback"), "access_token"), "");
}

}  // namespace
}  // namespace bindle::web
