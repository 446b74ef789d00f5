// Where a request that changes the device's state comes from. Two checks:
// a browser's own word that a page of another site sent it, and the name
// the request was sent to. A page on another site can re-point its own name
// at the device's address (DNS rebinding); its requests then carry that name
// as Host, and a matching Origin, so the first check alone lets them
// through. The names such a page cannot use are the device's own mDNS name,
// "localhost" and bare IP addresses.
#pragma once

#include <httplib.h>

#include <string_view>

namespace bindle::web {

// True when a browser says the request comes from a page of another site:
// Sec-Fetch-Site is there and neither "same-origin" nor "none", or Origin or
// Referer names anything but this server itself. Requests with none of these
// headers (not sent by a browser page, or by an old browser) pass.
bool FromAnotherSite(const httplib::Request& request);

// True when `host` is `device_name`, "localhost" (both in any case), an IPv4
// address or an IPv6 address in brackets, each alone or followed by
// ":<port>".
bool IsDeviceHost(std::string_view host, std::string_view device_name, int port);

}  // namespace bindle::web
