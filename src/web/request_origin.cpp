/*
 * Both checks work on header text alone and keep nothing between calls. FromAnotherSite goes
 * through three headers in turn, and the first that points elsewhere settles the answer.
 * IsDeviceHost strips the port, then any brackets, and compares what is left.
 */
#include "web/request_origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace bindle::web {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
// buffer fits the larger result, the 16 bytes of an IPv6 address.
bool IsAddress(int family, std::string_view text) {
  unsigned char parsed[16];
  return inet_pton(family, std::string(text).c_str(), parsed) == 1;
}

}  // namespace

bool FromAnotherSite(const httplib::Request& request) {
  if (request.has_header("Sec-Fetch-Site")) {
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  const std::string host = request.get_header_value("Host");
  if (request.has_header("Origin")) {
    const std::string origin = request.get_header_value("Origin");
    if (host.empty() || !EqualsIgnoringCase(origin, "http://" + host)) return true;
  }
  // Our pages send no Referer (their policy is no-referrer); one that names
  // another page's origin came from that page.
  if (request.has_header("Referer")) {
    const std::string referer = request.get_header_value("Referer");
    const std::string own = "http://" + host;
    const bool same = !host.empty() && referer.size() >= own.size() &&
                      EqualsIgnoringCase(std::string_view(referer).substr(0, own.size()), own) &&
                      (referer.size() == own.size() || referer[own.size()] == '/');
    if (!same) return true;
  }
  return false;
}

bool IsDeviceHost(std::string_view host, std::string_view device_name, int port) {
  // The name ends at the port's colon; an IPv6 address holds colons of its
  // own inside its brackets.
  const std::size_t name_end = host.rfind(':');
  // A ']' after the last colon puts that colon inside the address, so "[::1]" stays whole while
  // "[::1]:80" loses its port.
  if (name_end != std::string_view::npos && host.find(']', name_end) == std::string_view::npos) {
    if (host.substr(name_end + 1) != std::to_string(port)) return false;
    host = host.substr(0, name_end);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return IsAddress(AF_INET6, host.substr(1, host.size() - 2));
  }
  return EqualsIgnoringCase(host, device_name) || EqualsIgnoringCase(host, "localhost") ||
         IsAddress(AF_INET, host);
}

}  // namespace bindle::web
