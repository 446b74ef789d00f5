#include "web/receive_budget.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bindle::web {
namespace {

struct ThreadBudget {
  bool armed = false;
  ReceiveLimits limits;
  std::size_t left = 0;
};

thread_local ThreadBudget budget;

using RecvFunction = ssize_t (*)(int, void*, std::size_t, int);

}  // namespace
}  // namespace bindle::web

// A sanitizer linked into the program supplies this; calling it keeps its
// checks and its view of the socket's synchronisation.
extern "C" ssize_t __interceptor_recv(int, void*, std::size_t, int) __attribute__((weak));

namespace bindle::web {
namespace {

// The recv(2) this file stands in front of: a sanitizer's interceptor, else
// the next definition after this program's (the C library's, or a shared
// sanitizer runtime's).
RecvFunction NextRecv() {
  static const RecvFunction next = &__interceptor_recv != nullptr
                                       ? &__interceptor_recv
                                       : reinterpret_cast<RecvFunction>(::dlsym(RTLD_NEXT, "recv"));
  return next;
}

}  // namespace

ReceiveBudget::ReceiveBudget(ReceiveLimits limits) {
  if (limits.header_bytes == 0) return;
  budget.armed = true;
  budget.limits = limits;
  budget.left = limits.header_bytes;
}

ReceiveBudget::~ReceiveBudget() { budget.armed = false; }

void AllowRequestBody() { budget.left = budget.limits.body_bytes; }

void AllowNextRequest() { budget.left = budget.limits.header_bytes; }

}  // namespace bindle::web

// Every recv(2) of the process comes here (the HTTP library's, the API
// client's); only a thread under a ReceiveBudget is held to it.
extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
  using bindle::web::budget;
  const bool counted = budget.armed && (flags & MSG_PEEK) == 0;
  if (counted) {
    if (budget.left == 0) return 0;  // as if the client had closed
    length = std::min(length, budget.left);
  }
  const bindle::web::RecvFunction next = bindle::web::NextRecv();
  const ssize_t received =
      next != nullptr ? next(fd, buffer, length, flags)
                      : static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
  if (counted && received > 0) budget.left -= std::min(budget.left, static_cast<std::size_t>(received));
  return received;
}
