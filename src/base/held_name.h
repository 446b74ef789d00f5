// The device's mDNS host name as held now. The advertiser sets it when it
// wins a name on the link (another device may hold the built-in one), and
// notes when it cannot listen for mDNS queries on the Wi-Fi, so that nobody
// finds the name; the connect link's callback address and the home page
// read it. Safe from any thread.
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

  // True while the Wi-Fi has an address but the mDNS sockets could not
  // listen over IPv4 there (the port taken, an option refused).
  bool unanswered() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return unanswered_;
  }
  void SetUnanswered(bool unanswered) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    unanswered_ = unanswered;
  }

 private:
  mutable Mutex mu_;
  std::string label_ GUARDED_BY(mu_);
  bool unanswered_ GUARDED_BY(mu_) = false;
};

}  // namespace bindle
