// Text rules for what the e-reader stores and the service receives: line
// breaks in highlights, author lists, and invalid UTF-8. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bindle::sync {

// Turns single line breaks into spaces and keeps paragraph breaks: CR LF
// becomes LF, an LF with another LF beside it stays, a lone LF becomes one
// space. Bytes that are not valid UTF-8 become U+FFFD. Nothing else changes.
std::string NormalizeText(std::string_view text);

// The names in an e-reader author string: split at "," and "&", each piece
// trimmed of Unicode white space, empty pieces dropped. When nothing is left
// of a non-empty input, the one name is the whole input as it stands.
std::vector<std::string> SplitAuthors(std::string_view authors);

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, so it can be stored and sent as a string.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace bindle::sync
