// Choosing the interface and the IPv4 address to advertise: the interfaces
// come from an injectable source, so the choice is testable without touching
// the machine's interfaces.
#pragma once

#include <array>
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
  bool wireless = false;  // the kernel reports a wireless device
  bool loopback = false;
};

// Looks up one interface by name: nullopt when there is none, an error when
// its addresses cannot be listed.
using AddressSource = std::function<Result<std::optional<InterfaceInfo>>(const std::string& name)>;

// The machine's interfaces, read with getifaddrs. An interface is wireless
// when the kernel's network class folder `sysfs_net` (/sys/class/net on a
// device) holds "<name>/wireless" or "<name>/phy80211"; with `sysfs_net`
// empty none is.
AddressSource SystemAddresses(std::string sysfs_net);

// The first address that carries a mask and is IPv4, plain or IPv4-mapped
// IPv6 (::ffff:a.b.c.d); every other address is skipped.
std::optional<Ipv4> FirstIpv4(const std::vector<InterfaceAddress>& addresses);

// What the responder advertises: one IPv4 address of one interface.
struct FoundInterface {
  Ipv4 address{};
  std::string name;
  unsigned index = 0;

  bool operator==(const FoundInterface&) const = default;
};

// What to advertise once interface `name` reads `seen`, given what is
// advertised now: the current address while the same interface (same index)
// still holds it, so an added address changes nothing; otherwise the first
// IPv4 address (see FirstIpv4); nothing when the interface is gone or holds
// no IPv4 address.
std::optional<FoundInterface> ChooseAddress(const std::string& name, const std::optional<FoundInterface>& current,
                                            const std::optional<InterfaceInfo>& seen);

// One candidate name and what it reads now (nullopt: no such interface).
struct Candidate {
  std::string name;
  std::optional<InterfaceInfo> seen;
};

// Which interface to advertise on, one at a time, given the candidates in
// order of preference and what is advertised now. Loopback is never chosen
// (by flag or by the name "lo"). Among the candidates that hold an IPv4
// address, one the kernel reports as wireless wins, then the earliest in the
// list; on it the address is chosen as ChooseAddress does. Nothing when no
// candidate holds an IPv4 address.
std::optional<FoundInterface> ChooseInterface(const std::vector<Candidate>& candidates,
                                              const std::optional<FoundInterface>& current);

// Whether Wi-Fi is up: one of the interfaces `names` holds an IPv4 address
// now, as ChooseInterface would find it. Asked of the interfaces themselves,
// so it holds whether or not the mDNS responder can listen there. True when
// the interfaces cannot be listed.
bool HoldsIpv4(const AddressSource& addresses, const std::vector<std::string>& names);

}  // namespace bindle::mdns
