#include "web/receive_budget.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace bindle::web {
namespace {

// The budget of the connection the thread serves, if any.
thread_local ReceiveBudget* current = nullptr;

// The connections being read per client address, across every thread.
class Peers {
 public:
  bool Enter(const std::string& peer, std::size_t most) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::size_t& open = open_[peer];
    if (open >= most) return false;
    ++open;
    return true;
  }
  void Leave(const std::string& peer) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::size_t> open_ GUARDED_BY(mu_);
};

Peers& AllPeers() {
  static Peers* peers = new Peers();  // never destroyed: workers may outlive main
  return *peers;
}

// The address bytes of the socket's peer; one key for every socket that has
// none (a local socket pair).
std::string PeerOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
  }
  return {};
}

constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);

std::size_t CapOf(std::size_t limit) { return limit == 0 ? kNoCap : limit; }

bool AnyLimit(const ReceiveLimits& limits) {
  return limits.header_bytes != 0 || limits.body_bytes != 0 || limits.header_time.count() != 0 ||
         limits.body_time.count() != 0 || limits.connections_per_peer != 0;
}

}  // namespace

ReceiveBudget::ReceiveBudget(ReceiveLimits limits, const base::Clock& clock)
    : limits_(limits), clock_(clock), watched_(AnyLimit(limits)) {
  StartPhase(true, CapOf(limits_.header_bytes), limits_.header_time);
  if (watched_) current = this;
}

ReceiveBudget::~ReceiveBudget() {
  if (peer_ && !refused_) AllPeers().Leave(*peer_);
  if (current == this) current = nullptr;
}

void ReceiveBudget::AllowRequestBody(std::optional<std::size_t> length) {
  const std::size_t cap = CapOf(limits_.body_bytes);
  StartPhase(false, length ? std::min(*length, cap) : cap, limits_.body_time);
}

void ReceiveBudget::AllowNextRequest() { StartPhase(true, CapOf(limits_.header_bytes), limits_.header_time); }

void ReceiveBudget::StartPhase(bool headers, std::size_t bytes, std::chrono::milliseconds time_limit) {
  in_headers_ = headers;
  left_ = bytes;
  time_limit_ = time_limit;
  deadline_.reset();
  blank_line_seen_ = 0;
}

// False when the connection on `fd` is one too many from its address.
bool ReceiveBudget::Admitted(int fd) {
  const std::size_t most = limits_.connections_per_peer;
  if (most == 0) return true;
  if (!peer_) {
    peer_ = PeerOf(fd);
    refused_ = !AllPeers().Enter(*peer_, most);
  }
  return !refused_;
}

// The bytes of `data` up to and including the end of the headers, or all of
// them; advances the search state over what it counts.
std::size_t ReceiveBudget::UpToHeadersEnd(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    int& seen = blank_line_seen_;
    if (seen == 2 && c == '\n') {
      seen = 0;
      return i + 1;
    }
    seen = c == '\n' ? 1 : (seen == 1 && c == '\r' ? 2 : 0);
  }
  return size;
}

bool ReceiveBudget::PastDeadline() {
  if (time_limit_.count() == 0) return false;
  const base::Clock::SteadyTime now = clock_.Steady();
  if (!deadline_) deadline_ = now + time_limit_;
  return now > *deadline_;
}

ssize_t ReceiveBudget::Receive(int fd, void* buffer, std::size_t length, int flags) {
  if ((flags & MSG_PEEK) != 0) return ::recv(fd, buffer, length, flags);
  // As if the client had closed: the library then drops the connection.
  if (cut_) return 0;
  if (!Admitted(fd) || left_ == 0 || PastDeadline()) {
    cut_ = true;
    return 0;
  }
  length = std::min(length, left_);
  if (in_headers_) {
    // Look first, then take only what belongs to these headers.
    const ssize_t waiting = ::recv(fd, buffer, length, flags | MSG_PEEK);
    if (waiting <= 0) return waiting;
    const int saved = blank_line_seen_;
    length = UpToHeadersEnd(static_cast<const char*>(buffer), static_cast<std::size_t>(waiting));
    blank_line_seen_ = saved;
  }
  const ssize_t received = ::recv(fd, buffer, length, flags);
  if (received <= 0) return received;
  if (in_headers_) (void)UpToHeadersEnd(static_cast<const char*>(buffer), static_cast<std::size_t>(received));
  left_ -= std::min(left_, static_cast<std::size_t>(received));
  return received;
}

ssize_t BudgetedReceive(int fd, void* buffer, std::size_t length, int flags) {
  if (current == nullptr) return ::recv(fd, buffer, length, flags);
  return current->Receive(fd, buffer, length, flags);
}

}  // namespace bindle::web
