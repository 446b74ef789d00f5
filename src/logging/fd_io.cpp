/*
 * Loops over write(2) with one running count, which is both the offset the next call resumes from
 * and the progress reported back.
 */
#include "logging/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace bindle::logging {

Status WriteAll(int fd, std::string_view data, std::string_view what, std::size_t* written) {
  std::size_t done = 0;
  Status status;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = ErrnoError("write " + std::string(what), errno);
      break;
    }
    if (n == 0) {  // never for regular files and pipes; guard against spinning
      status = Error(ErrorCode::kIo, "write " + std::string(what) + ": wrote nothing");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on success too, where it equals data.size(); empty data makes no write call and gives 0.
  if (written != nullptr) *written = done;
  return status;
}

}  // namespace bindle::logging
