/*
 * Opens one UDP socket per IP family on a single interface and runs a thread that drives a
 * NameClaim and answers queries through them. Each turn of the loop lets the claim act on its
 * timers, sends what it yields to the group, then polls until the next due time, a datagram or a
 * stop signal. A datagram goes to the claim first and is answered only while the claim holds a
 * zone. The claim has no lock, so once started it belongs to the thread; Stop signals, joins and
 * only then closes the descriptors.
 */
#include "mdns/interface_responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "mdns/arrival.h"
#include "mdns/responder.h"

namespace bindle::mdns {
namespace {

constexpr char kGroupV4[] = "224.0.0.251";
constexpr char kGroupV6[] = "ff02::fb";
// mDNS responses go out with an IP TTL / hop limit of 255 so receivers can
// tell on-link senders.
constexpr int kHopLimit = 255;

// The caller decides what a failure means: RETURN_IF_ERROR gives up the socket, while a (void)
// cast marks an option it can work without.
Status SetInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return ErrnoError(what, errno);
  return OkStatus();
}

Status Bind(int fd, const sockaddr* address, socklen_t size) {
  if (::bind(fd, address, size) != 0) return ErrnoError("bind", errno);
  return OkStatus();
}

Result<int> OpenV4(unsigned index, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError("socket", errno);
  // Lets bind succeed beside another socket on the same UDP port that also set the option, as a
  // second mDNS program would; it must come before bind.
  RETURN_IF_ERROR(SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "reuse address"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  RETURN_IF_ERROR(Bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any));
  // Only the groups this socket joined, not every group of the machine. The
  // option only tidies what arrives: kernels and emulators that refuse it
  // (qemu-user answers ENOPROTOOPT) leave the filtering to ForResponder.
  (void)SetInt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0, "multicast all");
  ip_mreqn group{};
  ::inet_pton(AF_INET, kGroupV4, &group.imr_multiaddr);
  // Joining by index, with the address field left zero, ties the membership to this interface
  // whatever addresses it holds.
  group.imr_ifindex = static_cast<int>(index);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return ErrnoError("join 224.0.0.251", errno);
  }
  // The interface for multicast sends. qemu-user refuses the option; each
  // send to the group names the interface in its packet info as well.
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(index);
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit, "multicast ttl"));
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IP, IP_TTL, kHopLimit, "ttl"));
  // Makes the kernel attach the entry ReadArrival looks for. Without it each datagram would read
  // as interface 0 and be refused, so a failure here gives up the socket.
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IP, IP_PKTINFO, 1, "packet info"));
  return fd.release();
}

Result<int> OpenV6(unsigned index, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError("socket", errno);
  // Keeps IPv4 datagrams from arriving here as mapped addresses, leaving them to the socket from
  // OpenV4. Linux takes this option only before bind.
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, "v6 only"));
  RETURN_IF_ERROR(SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "reuse address"));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  RETURN_IF_ERROR(Bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any));
  // As over IPv4: older kernels lack the option, and ForResponder covers them.
  (void)SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0, "multicast all");
  ipv6_mreq group{};
  ::inet_pton(AF_INET6, kGroupV6, &group.ipv6mr_multiaddr);
  group.ipv6mr_interface = index;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0) {
    return ErrnoError("join ff02::fb", errno);
  }
  // As over IPv4, best effort: the group address's scope names the
  // interface of each send anyway.
  (void)SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index), "multicast interface");
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit, "multicast hops"));
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit, "unicast hops"));
  RETURN_IF_ERROR(SetInt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "packet info"));
  return fd.release();
}

// Asks the kernel which port bind settled on, in host byte order; 0 means the lookup failed.
std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace

Result<std::unique_ptr<InterfaceResponder>> InterfaceResponder::Open(const FoundInterface& iface, std::uint16_t port,
                                                                     NameClaim claim, OnWon on_won,
                                                                     const base::Clock& clock) {
  Result<int> v4 = OpenV4(iface.index, port);
  // With port 0 the IPv6 socket takes the port the IPv4 one was given, so
  // both families answer on one port.
  if (v4 && port == 0) port = BoundPort(*v4);
  Result<int> v6 = OpenV6(iface.index, port);
  if (!v4 && !v6) {
    return Error(ErrorCode::kNetwork, "listen on " + iface.name + " over IPv4: " + v4.error().Text() +
                                          "; over IPv6: " + v6.error().Text());
  }
  // When IPv4 could not listen, port can still be 0 here, and the check above ensures that v6 then
  // holds a socket.
  if (port == 0) port = BoundPort(*v6);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // The descriptors are plain ints by now and nothing closes them on return, so this path does.
    // errno is saved first because close may overwrite it.
    const int err = errno;
    if (v4) ::close(*v4);
    if (v6) ::close(*v6);
    return ErrnoError("eventfd", err);
  }
  std::optional<Error> ipv4_error;
  if (!v4) ipv4_error = Error::Wrap("listen on " + iface.name + " over IPv4", std::move(v4).error());
  return std::unique_ptr<InterfaceResponder>(new InterfaceResponder(iface, port, std::move(claim), std::move(on_won),
                                                                    clock, v4 ? *v4 : -1, v6 ? *v6 : -1, wake,
                                                                    std::move(ipv4_error)));
}

InterfaceResponder::InterfaceResponder(const FoundInterface& iface, std::uint16_t port, NameClaim claim, OnWon on_won,
                                       const base::Clock& clock, int v4, int v6, int wake,
                                       std::optional<Error> ipv4_error)
    : index_(iface.index),
      port_(port),
      claim_(std::move(claim)),
      on_won_(std::move(on_won)),
      clock_(clock),
      v4_(v4),
      v6_(v6),
      wake_(wake),
      ipv4_error_(std::move(ipv4_error)) {}

// OnTimer, OnPacket and the poll timeout all take their time from here, so a due time from the
// claim can be compared with it directly.
NameClaim::Time InterfaceResponder::Now() const {
  return std::chrono::duration_cast<NameClaim::Time>(clock_.Steady().time_since_epoch());
}

InterfaceResponder::~InterfaceResponder() { Stop(); }

// Call it at most once and before Stop: assigning to a std::thread that is still joinable calls
// std::terminate.
void InterfaceResponder::Start() {
  thread_ = std::thread([this] {
    NameThisThread("mdns-answer");
    Run();
  });
}

// Must not be called from on_won_, which runs on the responder's thread: that thread would then
// try to join itself.
void InterfaceResponder::Stop() {
  // wake_ doubles as the stopped mark: the first call leaves it at -1, so the destructor's call
  // after an explicit Stop returns here.
  if (wake_ < 0) return;
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The join comes before the closes because the thread polls and sends on these descriptors,
    // and the kernel may reuse a closed number for another file.
    thread_.join();
  }
  for (int* fd : {&v4_, &v6_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void InterfaceResponder::Run() {
  std::array<pollfd, 3> fds{{{wake_, POLLIN, 0}, {v4_, POLLIN, 0}, {v6_, POLLIN, 0}}};
  for (;;) {
    // Runs after each datagram too, so the timeout below is worked out from the claim as that
    // packet left it.
    const NameClaim::Step step = claim_.OnTimer(Now());
    for (const std::vector<std::uint8_t>& message : step.send) {
      for (int fd : {v4_, v6_}) {
        if (fd >= 0) SendToGroup(fd, message);
      }
    }
    // Comes after the step's messages have been sent. A slow callback holds up both the claim's
    // timers and the answers.
    if (step.won && on_won_) on_won_(*step.won);
    int timeout = -1;
    if (std::optional<NameClaim::Time> due = claim_.next_due()) {
      // A negative timeout would make poll wait without limit, so an overdue time becomes 0: due
      // 1000 at 1020 gives -20, then 0, and the timer runs at once, while due 1250 at 1000 waits
      // 250. The count goes to poll unscaled, so it has to be in milliseconds.
      timeout = static_cast<int>(std::max<std::int64_t>(0, (*due - Now()).count()));
    }
    // Negative descriptors (a family that could not listen) are ignored by poll.
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so waiting datagrams do not delay a stop.
    if (fds[0].revents != 0) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Takes one datagram per socket and turn. poll reports the socket again while more are
      // queued, and the claim's timers get their turn in between.
      if (fds[i].revents & POLLIN) Receive(fds[i].fd);
    }
  }
}

void InterfaceResponder::Receive(int fd) {
  // One byte more than any datagram we accept, so MSG_TRUNC marks the rest.
  std::array<std::uint8_t, kMaxPacketBytes + 1> buffer;
  std::array<char, 128> control;
  sockaddr_storage source{};
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // The sockets are blocking, and poll can report a datagram that the kernel then drops, for a bad
  // checksum for example. Without MSG_DONTWAIT the thread could hang here and miss Stop.
  const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0 || (message.msg_flags & MSG_TRUNC)) return;
  // Filtered before the claim sees it, so traffic from another interface or group cannot affect
  // the name.
  if (!ForResponder(ReadArrival(message), index_)) return;
  const std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(size));
  claim_.OnPacket(packet, Now());
  // Nothing is answered for a name still being probed.
  const Zone* zone = claim_.held();
  if (zone == nullptr) return;

  std::uint16_t source_port = 0;
  if (source.ss_family == AF_INET) {
    source_port = ntohs(reinterpret_cast<const sockaddr_in*>(&source)->sin_port);
  } else if (source.ss_family == AF_INET6) {
    source_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&source)->sin6_port);
  } else {
    return;
  }
  std::optional<Reply> reply = HandlePacket(*zone, packet, source_port, port_);
  if (!reply) return;
  // Either way the reply leaves by the socket the query came in on, and so in the same family.
  if (reply->to == Reply::Destination::kGroup) {
    SendToGroup(fd, reply->message);
  } else {
    // A failed send is as good as a lost datagram: the querier asks again.
    (void)::sendto(fd, reply->message.data(), reply->message.size(), 0, reinterpret_cast<const sockaddr*>(&source),
                   message.msg_namelen);
  }
}

// fd selects the address family and must be an open one of the two sockets. Send errors are
// dropped, as for a lost datagram.
void InterfaceResponder::SendToGroup(int fd, const std::vector<std::uint8_t>& message) const {
  if (fd == v4_) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(port_);
    ::inet_pton(AF_INET, kGroupV4, &group.sin_addr);
    // The outgoing interface in the packet info, which the kernel takes
    // before the socket's multicast interface.
    in_pktinfo info{};
    // The other fields stay zero, which leaves the choice of source address to the kernel.
    info.ipi_ifindex = static_cast<int>(index_);
    // Aligned because the header is written in place through a cmsghdr pointer. CMSG_SPACE counts
    // the trailing padding and CMSG_LEN does not: on 64-bit Linux the 12-byte in_pktinfo needs 32
    // bytes of buffer but a cmsg_len of 28.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    // iovec has only a non-const pointer, shared by reads and writes; sendmsg just reads through
    // it.
    iovec io{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr out{};
    out.msg_name = &group;
    out.msg_namelen = sizeof group;
    out.msg_iov = &io;
    out.msg_iovlen = 1;
    out.msg_control = control.data();
    out.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&out);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    (void)::sendmsg(fd, &out, 0);
  } else {
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(port_);
    group.sin6_scope_id = index_;
    ::inet_pton(AF_INET6, kGroupV6, &group.sin6_addr);
    (void)::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
}

}  // namespace bindle::mdns
