// One owned file descriptor, closed when its owner goes out of scope unless
// released first. Errors from close are ignored: by then there is nobody to
// report them to, and code that must see them calls close itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace bindle {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor to the caller, who now closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace bindle
