// Reading query and form values from a request.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace bindle::web {

// The first value of `key` in the request URL's query string, or "".
std::string QueryValue(const httplib::Request& request, std::string_view key);

// The first value of form field `key`: from a URL-encoded or multipart body
// when the body has the field, else from the query string, else "". File
// parts of a multipart body are not form values.
std::string FormValue(const httplib::Request& request, std::string_view key);

}  // namespace bindle::web
