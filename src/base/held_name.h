// The device's mDNS host name as held now. The advertiser sets it when it
// wins a name on the link (another device may hold the built-in one); the
// connect link's callback address and the home page read it. Safe from any
// thread.
#pragma once

#include <string>
#include <utility>

#include "base/mutex.h"

namespace bindle {

class HeldName {
 public:
  explicit HeldName(std::string label) : label_(std::move(label)) {}
  HeldName(const HeldName&) = delete;
  HeldName& operator=(const HeldName&) = delete;

  // One label, without ".local".
  std::string Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return label_;
  }
  void Set(std::string label) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    label_ = std::move(label);
  }

 private:
  mutable Mutex mu_;
  std::string label_ GUARDED_BY(mu_);
};

}  // namespace bindle
