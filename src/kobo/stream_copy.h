// Copies one open file into another through fixed small buffers or the
// kernel's own copy paths.
#pragma once

#include <string>

#include "base/result.h"

namespace bindle::kobo {

enum class CopyStrategy {
  kBest,       // copy_file_range, then sendfile, then read/write, as each is refused
  kSendfile,   // sendfile, then read/write
  kReadWrite,  // a fixed buffer only
};

// Copies from the current positions to the end of `in`. `in_name` and
// `out_name` only label errors. Never holds more than one buffer of the file
// in memory.
Status StreamCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name,
                  CopyStrategy strategy = CopyStrategy::kBest);

// Makes the whole of `out` (opened for reading and writing) equal to `in`
// from its current position to its end: compares block by block, rewrites
// only the blocks that differ and cuts `out` to the new length. True when
// `out` already held exactly these bytes and nothing was written. Holds two
// blocks in memory.
Result<bool> RefreshCopy(int in_fd, int out_fd, const std::string& in_name, const std::string& out_name);

}  // namespace bindle::kobo
