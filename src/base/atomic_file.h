// Replacing a file's whole content so that a crash or power cut at any moment
// leaves either the complete old content or the complete new one, never a mix
// and never a truncated file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bindle {

enum class FileAccess {
  // 0644 less the umask when the file is created; an existing file keeps its
  // permission bits.
  kShared,
  // Exactly 0600 from the moment the file exists, whatever it had before:
  // for files that hold secrets.
  kOwnerOnly,
};

// Writes `content` to a temporary file beside `path`, flushes it to storage,
// renames it over `path` and flushes the directory. Never creates the
// directory. On failure `path` is unchanged (or, if only the final directory
// flush failed, already replaced), no temporary file is left behind, and the
// first error is returned as an ErrnoError naming the operation and the path.
Status WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access);

}  // namespace bindle
