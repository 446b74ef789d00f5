// The e-reader's creation-date texts as Unix seconds.
#pragma once

#include <cstdint>
#include <string_view>

namespace bindle::sync {

// Unix seconds of a UTC date text in one of the e-reader's layouts
// ("2024-01-15 10:30:45", "2024-01-15T10:30:45", with "Z" after "T", with a
// fraction that is dropped); 0 for an empty or unreadable text.
std::int64_t ParseTimestamp(std::string_view text);

}  // namespace bindle::sync
