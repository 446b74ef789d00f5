// Plain file-system helpers of the state store. Errors are ErrnoError values
// that name the path and the operation.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace bindle::state {

// The whole content of the regular file at `path`. Anything else there (a
// FIFO, a device, a directory) is refused with kInvalidArgument, "open
// <path>: not a regular file", without waiting on it.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask). An
// existing directory is no error; an existing non-directory is ENOTDIR.
Status CreateDirectories(const std::string& path, mode_t mode);

}  // namespace bindle::state
