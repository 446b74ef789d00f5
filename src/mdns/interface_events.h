// Wakes the responder's watcher when the machine's IPv4 addresses may have
// changed, so it reads the interface again only then. Stop() ends a Wait()
// in progress and every later one.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "base/unique_fd.h"

namespace bindle::mdns {

class InterfaceEvents {
 public:
  enum class Source {
    // Kernel notifications of added and removed IPv4 addresses; falls back
    // to polling where the notification socket cannot be opened.
    kNetlink,
    // A wake-up every poll interval (tests, and the fallback).
    kPoll,
  };

  static Result<std::unique_ptr<InterfaceEvents>> Open(Source source, std::chrono::milliseconds poll_interval);
  InterfaceEvents(const InterfaceEvents&) = delete;
  InterfaceEvents& operator=(const InterfaceEvents&) = delete;

  // Blocks until the addresses may have changed (true) or Stop() was
  // called (false). Several notifications that arrived meanwhile count as
  // one wake-up. Called from one thread.
  bool Wait();
  // Safe from any thread; idempotent.
  void Stop();

 private:
  InterfaceEvents(int netlink, int wake, std::chrono::milliseconds poll_interval)
      : netlink_(netlink), wake_(wake), poll_interval_(poll_interval) {}

  UniqueFd netlink_;  // -1 when polling
  UniqueFd wake_;     // eventfd written by Stop
  const std::chrono::milliseconds poll_interval_;
};

}  // namespace bindle::mdns
