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

using Clock = std::chrono::steady_clock;

struct ThreadBudget {
  bool armed = false;
  ReceiveLimits limits;
  bool in_headers = true;
  std::size_t left = 0;
  // Set by the phase's first read; none while time_limit is 0.
  std::chrono::milliseconds time_limit{0};
  std::optional<Clock::time_point> deadline;
  // How much of "\n\r\n", the blank line that ends the headers, the bytes
  // received so far end with.
  int blank_line_seen = 0;
  // The client's address, once the connection's first read asked it.
  std::optional<std::string> peer;
  bool refused = false;  // the address has its fill of connections
  // A limit was passed: the connection stays cut off. The library answers a
  // request whose headers broke off with 400 and would go on reading.
  bool cut = false;
};

thread_local ThreadBudget budget;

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

// False when the connection on `fd` is one too many from its address.
bool Admitted(int fd) {
  const std::size_t most = budget.limits.connections_per_peer;
  if (most == 0) return true;
  if (!budget.peer) {
    budget.peer = PeerOf(fd);
    budget.refused = !AllPeers().Enter(*budget.peer, most);
  }
  return !budget.refused;
}

void StartPhase(bool headers, std::size_t bytes, std::chrono::milliseconds time_limit) {
  budget.in_headers = headers;
  budget.left = bytes;
  budget.time_limit = time_limit;
  budget.deadline.reset();
  budget.blank_line_seen = 0;
}

// The bytes of `data` up to and including the end of the headers, or all of
// them; advances the search state over what it counts.
std::size_t UpToHeadersEnd(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    int& seen = budget.blank_line_seen;
    if (seen == 2 && c == '\n') {
      seen = 0;
      return i + 1;
    }
    seen = c == '\n' ? 1 : (seen == 1 && c == '\r' ? 2 : 0);
  }
  return size;
}

bool PastDeadline() {
  if (budget.time_limit.count() == 0) return false;
  const Clock::time_point now = Clock::now();
  if (!budget.deadline) budget.deadline = now + budget.time_limit;
  return now > *budget.deadline;
}

}  // namespace

ReceiveBudget::ReceiveBudget(ReceiveLimits limits) {
  if (limits.header_bytes == 0) return;
  budget.armed = true;
  budget.limits = limits;
  StartPhase(true, limits.header_bytes, limits.header_time);
}

ReceiveBudget::~ReceiveBudget() {
  if (budget.peer && !budget.refused) AllPeers().Leave(*budget.peer);
  budget = ThreadBudget();
}

void AllowRequestBody(std::optional<std::size_t> length) {
  const std::size_t cap = budget.limits.body_bytes;
  StartPhase(false, length ? std::min(*length, cap) : cap, budget.limits.body_time);
}

void AllowNextRequest() { StartPhase(true, budget.limits.header_bytes, budget.limits.header_time); }

ssize_t BudgetedReceive(int fd, void* buffer, std::size_t length, int flags) {
  if (!budget.armed || (flags & MSG_PEEK) != 0) return ::recv(fd, buffer, length, flags);
  // As if the client had closed: the library then drops the connection.
  if (budget.cut) return 0;
  if (!Admitted(fd) || budget.left == 0 || PastDeadline()) {
    budget.cut = true;
    return 0;
  }
  length = std::min(length, budget.left);
  if (budget.in_headers) {
    // Look first, then take only what belongs to these headers.
    const ssize_t waiting = ::recv(fd, buffer, length, flags | MSG_PEEK);
    if (waiting <= 0) return waiting;
    const int saved = budget.blank_line_seen;
    length = UpToHeadersEnd(static_cast<const char*>(buffer), static_cast<std::size_t>(waiting));
    budget.blank_line_seen = saved;
  }
  const ssize_t received = ::recv(fd, buffer, length, flags);
  if (received <= 0) return received;
  if (budget.in_headers) (void)UpToHeadersEnd(static_cast<const char*>(buffer), static_cast<std::size_t>(received));
  budget.left -= std::min(budget.left, static_cast<std::size_t>(received));
  return received;
}

}  // namespace bindle::web
