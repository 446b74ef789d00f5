#include "mdns/interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bindle::mdns {
namespace {

// The sysfs entries that wireless drivers add to an interface's folder:
// "wireless" from the wireless extensions, "phy80211" from cfg80211 drivers
// built without them.
bool IsWireless(const std::string& sysfs_net, const std::string& name) {
  if (sysfs_net.empty() || name.find('/') != std::string::npos) return false;
  for (const char* entry : {"/wireless", "/phy80211"}) {
    if (::access((sysfs_net + "/" + name + entry).c_str(), F_OK) == 0) return true;
  }
  return false;
}

Result<std::optional<InterfaceInfo>> ReadSystemInterface(const std::string& sysfs_net, const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::optional<InterfaceInfo>();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError("list interface addresses", errno);
  InterfaceInfo info{.index = index, .addresses = {}, .wireless = IsWireless(sysfs_net, name), .loopback = false};
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (name != it->ifa_name) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0) info.loopback = true;
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress address{.bytes = {}, .has_mask = it->ifa_netmask != nullptr};
    // Copied out rather than cast: a sockaddr pointer promises less
    // alignment than sockaddr_in needs, which ARM builds reject.
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, it->ifa_addr, sizeof in);
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
      address.bytes.assign(raw, raw + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, it->ifa_addr, sizeof in6);
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
      address.bytes.assign(raw, raw + 16);
    } else {
      continue;  // link-layer entries
    }
    info.addresses.push_back(std::move(address));
  }
  freeifaddrs(list);
  return std::optional<InterfaceInfo>(std::move(info));
}

bool IsIpv4Mapped(const std::vector<std::uint8_t>& b) {
  return b.size() == 16 && std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

AddressSource SystemAddresses(std::string sysfs_net) {
  return [root = std::move(sysfs_net)](const std::string& name) { return ReadSystemInterface(root, name); };
}

std::optional<Ipv4> FirstIpv4(const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& a : addresses) {
    if (!a.has_mask) continue;
    if (a.bytes.size() == 4) return Ipv4{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    if (IsIpv4Mapped(a.bytes)) return Ipv4{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
  }
  return std::nullopt;
}

std::optional<FoundInterface> ChooseAddress(const std::string& name, const std::optional<FoundInterface>& current,
                                            const std::optional<InterfaceInfo>& seen) {
  if (!seen) return std::nullopt;
  if (current && current->index == seen->index) {
    for (const InterfaceAddress& a : seen->addresses) {
      if (FirstIpv4({a}) == current->address) return current;
    }
  }
  std::optional<Ipv4> first = FirstIpv4(seen->addresses);
  if (!first) return std::nullopt;
  return FoundInterface{.address = *first, .name = name, .index = seen->index};
}

std::optional<FoundInterface> ChooseInterface(const std::vector<Candidate>& candidates,
                                              const std::optional<FoundInterface>& current) {
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (!c.seen || c.seen->loopback || c.name == "lo" || !FirstIpv4(c.seen->addresses)) continue;
    if (best == nullptr || (c.seen->wireless && !best->seen->wireless)) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  // The current address is kept only on the same interface under the same
  // name; a renamed one is advertised anew under its new name.
  const bool same = current && current->name == best->name;
  return ChooseAddress(best->name, same ? current : std::nullopt, best->seen);
}

bool HoldsIpv4(const AddressSource& addresses, const std::vector<std::string>& names) {
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    Result<std::optional<InterfaceInfo>> seen = addresses(name);
    // Unknown is taken as up: a pass asked for offline fails harmlessly,
    // while a change dropped online waits for the timer.
    if (!seen) return true;
    candidates.push_back({name, std::move(*seen)});
  }
  return ChooseInterface(candidates, std::nullopt).has_value();
}

}  // namespace bindle::mdns
