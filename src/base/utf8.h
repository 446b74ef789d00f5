// Well-formed UTF-8, as the Unicode standard defines it: no overlong forms,
// no surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF and no
// sequence cut short. Every part of the daemon that checks or repairs text
// (the state files, log lines, request bodies, the e-reader's texts) uses
// these, so they all agree on what counts as valid.
#pragma once

#include <cstddef>
#include <string_view>

namespace bindle::utf8 {

// Length (1 to 4) of the well-formed sequence at the start of `text`, or 0
// when `text` is empty or its first byte does not begin one.
std::size_t SequenceLength(std::string_view text);

// The code point of `sequence`, which SequenceLength accepted whole.
char32_t Decode(std::string_view sequence);

// True when all of `text` is well-formed UTF-8.
bool IsValid(std::string_view text);

}  // namespace bindle::utf8
