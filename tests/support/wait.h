// Waiting for what another thread or process does: a condition polled until
// it holds. An absence is never waited out with a sleep: wait instead for
// the event after which the absent thing would have shown.
#pragma once

#include <chrono>
#include <functional>

namespace bindle::support {

// True as soon as `done()` holds, polled every few milliseconds; false when
// it still does not after `limit`. The limit only bounds a test that fails,
// so it is generous: a loaded machine must not turn a late event into a
// failure. `done` is called once more after the limit, so a stall of the
// waiting thread past the limit does not hide an event that came meanwhile.
[[nodiscard]] bool PollUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace bindle::support
