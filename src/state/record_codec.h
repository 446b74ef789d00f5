// Conversion between the state records and their file contents: the protobuf
// wire encoding, nothing around it. Both directions refuse strings that are
// not valid UTF-8 (the proto3 rule) and keep the library's own diagnostics off
// standard error. Safe to call from any thread on records nobody changes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "state/state.pb.h"

namespace bindle::state {

// The wire encoding of `record`: known fields in field-number order, then the
// fields an earlier decode did not know, unchanged. Map entries are sorted by
// key, so equal records give equal bytes. Fails with kInvalidArgument, naming
// the field, when a string is not valid UTF-8.
Result<std::string> EncodeRecord(const BookState& record);
Result<std::string> EncodeRecord(const DeviceState& record);
Result<std::string> EncodeRecord(const UserState& record);
Result<std::string> EncodeRecord(const DevConfig& record);

// Decodes `bytes` into `record`, which should be fresh: on failure it holds an
// unspecified part of the data. Empty input is the empty record. Fails with
// kCorruption; the message begins with `origin` (the file's path) and says
// which record did not decode, so callers can pass it on unwrapped.
Status DecodeRecord(std::string_view bytes, std::string_view origin, BookState& record);
Status DecodeRecord(std::string_view bytes, std::string_view origin, DeviceState& record);
Status DecodeRecord(std::string_view bytes, std::string_view origin, UserState& record);
Status DecodeRecord(std::string_view bytes, std::string_view origin, DevConfig& record);

}  // namespace bindle::state
