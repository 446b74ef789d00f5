/*
 * Asks getrandom first and polls the device only when the kernel lacks that call, repeating
 * whatever a signal interrupts.
 */
#include "graphql/entropy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace bindle::graphql {

void WaitForSeededEntropy(const char* random_device) {
  unsigned char byte;
  ssize_t n;
  do {
    n = getrandom(&byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 || errno != ENOSYS) return;

  int fd;
  do {
    fd = open(random_device, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  // Polling waits for readiness without reading bytes from the pool; -1 sets no time limit.
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace bindle::graphql
