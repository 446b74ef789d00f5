// Whole-buffer writes to a file descriptor.
#pragma once

#include <string_view>

#include "base/result.h"

namespace bindle::logging {

// Writes all of `data` with write(2), resuming after short writes and EINTR.
// Errors read "write <what>: <reason>". On failure, *written (if given) holds
// the bytes that did reach the fd.
Status WriteAll(int fd, std::string_view data, std::string_view what, std::size_t* written = nullptr);

}  // namespace bindle::logging
