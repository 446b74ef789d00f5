// Reading query and form values from a request.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bindle::web {

// Decodes "a=1&b=x+y" into its pairs, in order. A pair without "=" has an
// empty value; empty pairs, pairs holding ";" and pairs with a malformed
// percent-escape are dropped; "+" stands for a space.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The first value of `key` in the request URL's query string, or "".
std::string QueryValue(const httplib::Request& request, std::string_view key);

// The first value of form field `key`: from a URL-encoded or multipart body
// when the body has the field, else from the query string, else "". File
// parts of a multipart body are not form values.
std::string FormValue(const httplib::Request& request, std::string_view key);

}  // namespace bindle::web
