// The mDNS/DNS-SD advertisement of the web interface: once the Wi-Fi
// interface has an IPv4 address, instance "kobo" of "_http._tcp" and the
// device's host name under local. are answered on that interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/build_info.h"
#include "base/paths.h"
#include "base/result.h"
#include "logging/logger.h"
#include "mdns/interface.h"

namespace bindle::mdns {

class Listener;

inline constexpr std::uint16_t kMdnsPort = 5353;

struct MdnsOptions {
  std::string interface = "wlan0";
  std::chrono::milliseconds poll_interval{2000};
  // A single label; advertised as "<host_name>.local.".
  std::string host_name = kHostName;
  std::uint16_t service_port = kWebPort;
  // The port the responder listens and multicasts on; 0 picks a free one (tests).
  std::uint16_t mdns_port = kMdnsPort;
  AddressSource addresses = SystemAddresses();
  SleepFunction sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// The running responder. Its receiving thread stops on Shutdown or when the
// handle is destroyed.
class Server {
 public:
  explicit Server(std::unique_ptr<Listener> server);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops answering and closes the sockets. Idempotent.
  void Shutdown();
  // The mDNS port the responder listens on.
  std::uint16_t port() const;

 private:
  std::unique_ptr<Listener> server_;
};

// Waits, polling every `poll_interval`, until the interface has an IPv4
// address (which may be never), then starts the responder and logs
// "advertising hostname" on the "mdns" child of `root`. Errors: "mdns:
// create service: ..." for a host name that cannot be advertised, "mdns:
// start server: ..." when neither IPv4 nor IPv6 can listen.
Result<std::unique_ptr<Server>> Start(const logging::Logger& root, MdnsOptions options = {});

}  // namespace bindle::mdns
