/*
 * Polls against the steady clock, so a change of the system's wall time neither shortens nor
 * stretches the limit.
 */
#include "support/wait.h"

#include <thread>

namespace bindle::support {

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace bindle::support
