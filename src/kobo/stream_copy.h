// Copies one open file into another through a fixed small buffer or the
// kernel's own copy paths, from the current positions to the end of `in`.
#pragma once

#include <string>

#include "base/result.h"

namespace bindle::kobo {

enum class CopyStrategy {
  kBest,       // copy_file_range, then sendfile, then read/write, as each is refused
  kSendfile,   // sendfile, then read/write
  kReadWrite,  // a fixed buffer only
};

// `in_name` and `out_name` only label errors. Never holds more than one
// buffer of the file in memory.
Status StreamCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name,
                  CopyStrategy strategy = CopyStrategy::kBest);

}  // namespace bindle::kobo
