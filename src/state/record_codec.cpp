#include "state/record_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <optional>

#include "base/utf8.h"

namespace bindle::state {

namespace {

namespace pb = google::protobuf;

// The name of the first string field of a record that is not valid UTF-8.
using BadField = std::optional<std::string>;

BadField CheckField(std::string_view name, const std::string& value) {
  if (utf8::IsValid(value)) return std::nullopt;
  return std::string(name);
}

BadField FindBadUtf8(const BookState& record) {
  if (auto bad = CheckField("bindle.BookState.title", record.title())) return bad;
  for (const std::string& author : record.authors()) {
    if (auto bad = CheckField("bindle.BookState.authors", author)) return bad;
  }
  return std::nullopt;
}

BadField FindBadUtf8(const DeviceState& record) {
  for (const auto& [key, book] : record.books()) {
    if (auto bad = CheckField("bindle.DeviceState.BooksEntry.key", key)) return bad;
    if (auto bad = FindBadUtf8(book)) return bad;
  }
  return std::nullopt;
}

BadField FindBadUtf8(const UserState& record) {
  if (auto bad = CheckField("bindle.UserState.access_token", record.access_token())) return bad;
  return CheckField("bindle.UserState.refresh_token", record.refresh_token());
}

BadField FindBadUtf8(const DevConfig& record) {
  if (auto bad = CheckField("bindle.DevConfig.connect_url", record.connect_url())) return bad;
  return CheckField("bindle.DevConfig.api_url", record.api_url());
}

template <class Record>
Result<std::string> Encode(const Record& record) {
  // The library only logs a warning for invalid UTF-8 when encoding and writes
  // the bytes anyway; a file it could not read back must never be written.
  if (BadField bad = FindBadUtf8(record)) {
    return Error(ErrorCode::kInvalidArgument, "encode " + record.GetTypeName() + ": string field " +
                                                  *bad + " is not valid UTF-8");
  }
  // Written into a buffer of the exact size: the state file of a large
  // library is hundreds of kilobytes, and a growing string would double its
  // way there, copying as it goes. ByteSizeLong also caches the sizes that
  // the writing below relies on.
  const std::size_t size = record.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return Error(ErrorCode::kInvalidArgument, "encode " + record.GetTypeName() + ": record too large");
  }
  std::string bytes(size, '\0');
  pb::LogSilencer quiet;
  pb::io::ArrayOutputStream raw(bytes.data(), static_cast<int>(size));
  pb::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  record.SerializeWithCachedSizes(&coded);
  coded.Trim();
  if (coded.HadError() || static_cast<std::size_t>(coded.ByteCount()) != size) {
    return Error(ErrorCode::kUnknown, "encode " + record.GetTypeName() + ": wrote " +
                                           std::to_string(coded.ByteCount()) + " of " + std::to_string(size) +
                                           " bytes");
  }
  return bytes;
}

template <class Record>
Status Decode(std::string_view bytes, std::string_view origin, Record& record) {
  if (bytes.empty()) {
    record.Clear();
    return OkStatus();
  }
  bool parsed = false;
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    // On invalid UTF-8 the library fails the parse and would log an error.
    pb::LogSilencer quiet;
    parsed = record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  // The library checks UTF-8 while parsing; checking again keeps the rule
  // independent of how the library was built.
  if (parsed && !FindBadUtf8(record)) return OkStatus();
  return Error(ErrorCode::kCorruption, std::string(origin) + ": not a valid " + record.GetTypeName() +
                                           " record (malformed protobuf data or text that is not UTF-8)");
}

}  // namespace

Result<std::string> EncodeRecord(const BookState& record) { return Encode(record); }
Result<std::string> EncodeRecord(const DeviceState& record) { return Encode(record); }
Result<std::string> EncodeRecord(const UserState& record) { return Encode(record); }
Result<std::string> EncodeRecord(const DevConfig& record) { return Encode(record); }

Status DecodeRecord(std::string_view bytes, std::string_view origin, BookState& record) {
  return Decode(bytes, origin, record);
}
Status DecodeRecord(std::string_view bytes, std::string_view origin, DeviceState& record) {
  return Decode(bytes, origin, record);
}
Status DecodeRecord(std::string_view bytes, std::string_view origin, UserState& record) {
  return Decode(bytes, origin, record);
}
Status DecodeRecord(std::string_view bytes, std::string_view origin, DevConfig& record) {
  return Decode(bytes, origin, record);
}

}  // namespace bindle::state
