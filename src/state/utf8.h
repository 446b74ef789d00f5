// Strict UTF-8 validation, as proto3 requires of every string field.
#pragma once

#include <string_view>

namespace bindle::state {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate
// code points (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::string_view text);

}  // namespace bindle::state
