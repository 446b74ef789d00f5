/*
 * Packs the user, device and config records and a host name into one checksummed byte string,
 * unpacks such a string, and rebuilds the state files from it. Encoding runs each record through
 * EncodeRecord, joins the results as protobuf fields and frames them with a header and trailer.
 * Decoding tests the frame from the outside in before it parses the payload. Restoring decodes the
 * whole copy first and only then writes, one atomic replacement per file.
 */
#include "state/state_copy.h"

#include <google/protobuf/stubs/logging.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/utf8.h"
#include "base/atomic_file.h"
#include "state/files.h"
#include "state/record_codec.h"

namespace bindle::state {

namespace {

constexpr std::string_view kMagic = "BNDLCOPY";
// DecodeStateCopy accepts this number alone, so raising it makes copies written earlier
// unreadable.
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 4 + 4;
constexpr std::size_t kTrailerSize = 4;

// Entry i is the CRC of the single byte i, low bit first, with the reflected polynomial. For i =
// 128, seven shifts bring c to 1 and the eighth step yields 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must have checked that four bytes follow `at`. The cast to unsigned char keeps a byte
// of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Seven bits per byte, lowest first, the top bit marking that more follow: 300 becomes AC 02.
void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// One length-delimited field of the StateCopy record.
void PutField(std::string& out, int number, std::string_view bytes) {
  // A field left out decodes as an empty record or string, so nothing is lost by skipping it.
  if (bytes.empty()) return;
  PutVarint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

Error Damaged(std::string_view origin, std::string_view what) {
  return Error(ErrorCode::kCorruption, std::string(origin) + ": " + std::string(what));
}

// lstat does not follow links, so a dangling link counts as present. So does a path that cannot be
// examined: only a definite ENOENT lets a restore go ahead.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

template <class Record>
Status WriteRecord(const std::string& path, const Record& record, FileAccess access) {
  ASSIGN_OR_RETURN(std::string bytes, EncodeRecord(record));
  return WriteFileAtomically(path, bytes, access);
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

Result<std::string> EncodeStateCopy(const UserState& user, const DeviceState& device, const DevConfig& config,
                                    std::string_view host_name) {
  // The payload is put together from each record's own encoding: the book
  // map of a large library is not copied into a StateCopy first.
  ASSIGN_OR_RETURN(std::string user_bytes, EncodeRecord(user));
  ASSIGN_OR_RETURN(std::string device_bytes, EncodeRecord(device));
  ASSIGN_OR_RETURN(std::string config_bytes, EncodeRecord(config));
  if (!utf8::IsValid(host_name)) {
    return Error(ErrorCode::kInvalidArgument, "encode state copy: host name is not valid UTF-8");
  }
  std::string payload;
  // The extra 32 bytes cover four tags and lengths; a length below 2^32 takes at most five bytes.
  payload.reserve(user_bytes.size() + device_bytes.size() + config_bytes.size() + host_name.size() + 32);
  PutField(payload, StateCopy::kUserFieldNumber, user_bytes);
  PutField(payload, StateCopy::kDeviceFieldNumber, device_bytes);
  PutField(payload, StateCopy::kConfigFieldNumber, config_bytes);
  PutField(payload, StateCopy::kHostNameFieldNumber, host_name);
  // The header's size field has 32 bits; a larger size would be cut off by the cast below.
  if (payload.size() > 0xFFFFFFFFu) return Error(ErrorCode::kInvalidArgument, "encode state copy: too large");

  std::string file;
  file.reserve(kHeaderSize + payload.size() + kTrailerSize);
  file.append(kMagic);
  PutU32(file, kVersion);
  PutU32(file, static_cast<std::uint32_t>(payload.size()));
  file.append(payload);
  // The checksum is computed before PutU32 appends, so it covers header and payload but not
  // itself.
  PutU32(file, Crc32(file));
  return file;
}

Result<StateCopy> DecodeStateCopy(std::string_view bytes, std::string_view origin) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    return Damaged(origin, "not a state copy");
  }
  // At least 20 bytes from here on, which the unchecked GetU32 reads of the header rely on.
  if (bytes.size() < kHeaderSize + kTrailerSize) return Damaged(origin, "state copy cut short");
  const std::uint32_t version = GetU32(bytes, kMagic.size());
  if (version != kVersion) return Damaged(origin, "state copy of unknown version " + std::to_string(version));
  const std::uint64_t payload_size = GetU32(bytes, kMagic.size() + 4);
  // Summed in 64 bits: a size field of 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits and pass for
  // a tiny file.
  const std::uint64_t expected = kHeaderSize + payload_size + kTrailerSize;
  if (bytes.size() < expected) return Damaged(origin, "state copy cut short");
  if (bytes.size() > expected) return Damaged(origin, "state copy with bytes after its end");
  const std::size_t body = bytes.size() - kTrailerSize;
  if (Crc32(bytes.substr(0, body)) != GetU32(bytes, body)) return Damaged(origin, "state copy checksum mismatch");

  // The checksum holds, so the payload is what we wrote; each record is
  // still decoded with the store's own rules (UTF-8 included).
  StateCopy copy;
  const std::string_view payload = bytes.substr(kHeaderSize, payload_size);
  // On text that is not UTF-8 the library fails the parse and would log.
  google::protobuf::LogSilencer quiet;
  if (payload.size() > static_cast<std::size_t>(INT_MAX) || !copy.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Damaged(origin, "state copy payload does not decode");
  }
  // EncodeRecord serves only as the text check here; its bytes are dropped.
  if (!utf8::IsValid(copy.host_name()) || !EncodeRecord(copy.user()) || !EncodeRecord(copy.device()) ||
      !EncodeRecord(copy.config())) {
    return Damaged(origin, "state copy holds text that is not UTF-8");
  }
  return copy;
}

Result<bool> RestoreStateCopy(const std::string& copy_path, const StateFiles& files) {
  if (Exists(files.user) || Exists(files.device) || Exists(files.config)) return false;
  Result<std::string> bytes = ReadWholeFile(copy_path);
  if (!bytes) {
    if (bytes.error().code() == ErrorCode::kNotFound) return false;
    return std::move(bytes).error();
  }
  ASSIGN_OR_RETURN(StateCopy copy, DecodeStateCopy(*bytes, copy_path));

  if (Status made = CreateDirectories(files.dir, 0755); !made) {
    return Error::Wrap("create state dir", std::move(made).error());
  }
  // Written before the three records, whose absence is the condition for restoring: if this write
  // fails, a later call can still try again.
  if (!copy.host_name().empty() && !Exists(files.host_name)) {
    RETURN_IF_ERROR(WriteFileAtomically(files.host_name, copy.host_name() + "\n", FileAccess::kShared));
  }
  RETURN_IF_ERROR(WriteRecord(files.config, copy.config(), FileAccess::kShared));
  RETURN_IF_ERROR(WriteRecord(files.device, copy.device(), FileAccess::kShared));
  RETURN_IF_ERROR(WriteRecord(files.user, copy.user(), FileAccess::kOwnerOnly));
  return true;
}

}  // namespace bindle::state
