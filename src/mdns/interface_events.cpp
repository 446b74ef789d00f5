#include "mdns/interface_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace bindle::mdns {
namespace {

// Only IPv4 address notifications: every change the responder follows
// shows there, a removed interface included (its addresses go first). Link
// notifications would add the Wi-Fi driver's frequent wireless events, which
// would wake the daemon for nothing while Wi-Fi is on.
int OpenNetlink() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (fd.get() < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd.release();
}

// Reads every queued notification. Their content does not matter: the
// watcher reads the interface afresh. A lost one (ENOBUFS when the queue
// overflowed) is one more reason to read it.
void Drain(int fd) {
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    if (n <= 0) return;
  }
}

}  // namespace

Result<std::unique_ptr<InterfaceEvents>> InterfaceEvents::Open(Source source,
                                                               std::chrono::milliseconds poll_interval) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return ErrnoError("eventfd", errno);
  const int netlink = source == Source::kNetlink ? OpenNetlink() : -1;
  return std::unique_ptr<InterfaceEvents>(new InterfaceEvents(netlink, wake.release(), poll_interval));
}

bool InterfaceEvents::Wait() {
  std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {netlink_.get(), POLLIN, 0}}};
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), netlink_.get() < 0 ? static_cast<int>(poll_interval_.count()) : -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    // Not expected; waiting out one poll interval keeps it from spinning.
    ready = ::poll(fds.data(), 1, static_cast<int>(poll_interval_.count()));
  }
  if (ready > 0 && fds[0].revents != 0) return false;
  // Reading clears an error on the socket too (ENOBUFS after an overflow).
  if (ready > 0 && fds[1].revents != 0) Drain(netlink_.get());
  return true;
}

void InterfaceEvents::Stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace bindle::mdns
