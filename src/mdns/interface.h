// Finding the IPv4 address to advertise: the interface's addresses come
// from an injectable source, so the choice and the waiting are testable
// without touching the machine's interfaces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace bindle::mdns {

using Ipv4 = std::array<std::uint8_t, 4>;

struct InterfaceAddress {
  std::vector<std::uint8_t> bytes;  // 4 bytes for IPv4, 16 for IPv6
  bool has_mask = false;            // interface addresses proper carry a mask
};

struct InterfaceInfo {
  unsigned index = 0;
  std::vector<InterfaceAddress> addresses;  // in the order the system lists them
};

// Looks up one interface by name: nullopt when there is none, an error when
// its addresses cannot be listed.
using AddressSource = std::function<Result<std::optional<InterfaceInfo>>(const std::string& name)>;

// The machine's interfaces, read with getifaddrs.
AddressSource SystemAddresses();

// The first address that carries a mask and is IPv4, plain or IPv4-mapped
// IPv6 (::ffff:a.b.c.d); every other address is skipped.
std::optional<Ipv4> FirstIpv4(const std::vector<InterfaceAddress>& addresses);

struct FoundInterface {
  Ipv4 address{};
  std::string name;
  unsigned index = 0;
};

using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// Polls `name` every `interval` until it has an IPv4 address; may never
// return. Logs nothing while it waits.
FoundInterface waitForInterface(const std::string& name, const AddressSource& source,
                                std::chrono::milliseconds interval, const SleepFunction& sleep);

}  // namespace bindle::mdns
