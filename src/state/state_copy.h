// The copy of the state kept on the user partition, which survives a
// firmware update that replaces the root file system (and the state folder
// with it). The partition is FAT and a computer may write it, so the file is
// framed to tell a whole copy of ours from anything else:
//
//   "BNDLCOPY"  u32 version (1)  u32 payload size  payload  u32 CRC-32
//
// (little-endian; the checksum covers every byte before it). The payload is a
// StateCopy record (state.proto).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "state/state.pb.h"

namespace bindle::state {

using bindle::StateCopy;

// The file's bytes for these records. Fails with kInvalidArgument when a
// string is not valid UTF-8 (a record the store would not have saved).
Result<std::string> EncodeStateCopy(const UserState& user, const DeviceState& device, const DevConfig& config,
                                    std::string_view host_name);

// The records in `bytes`. Fails with kCorruption, the message beginning with
// `origin`, for anything but a whole, intact copy of a known version.
Result<StateCopy> DecodeStateCopy(std::string_view bytes, std::string_view origin);

// CRC-32 (IEEE 802.3) of `bytes`.
std::uint32_t Crc32(std::string_view bytes);

// The files a copy restores: the store's three and the mDNS name file.
struct StateFiles {
  std::string dir;
  std::string user;
  std::string device;
  std::string config;
  std::string host_name;
};

// Rebuilds the state files from the copy at `copy_path` when none of the
// store's three files exists (the state folder always wins otherwise; an
// existing host name file is kept). Returns true when it restored, false when
// the folder held state or there is no copy. A copy that is damaged, partial,
// foreign or not a regular file is an error (kCorruption or
// kInvalidArgument) and nothing is written; so is a failure to write, which
// may leave part of the files. The tokens are written last: a restore cut
// short leaves the device unlinked rather than linked without its book
// records (which would send every book again).
Result<bool> RestoreStateCopy(const std::string& copy_path, const StateFiles& files);

}  // namespace bindle::state
