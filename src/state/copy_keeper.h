// Keeps the state copy on the user partition in line with the store, one
// call at a time: writes it when the records or the host name changed since
// it last looked, removes it when the device was disconnected, and otherwise
// touches nothing (flash and battery). Not thread-safe: one caller (the
// copy's writer thread). Holds no file open between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "state/manager.h"

namespace bindle::state {

class CopyKeeper {
 public:
  enum class Outcome { kUnchanged, kWritten, kRemoved };

  // `path` is the copy; its folder is created when missing. `host_name`
  // returns the mDNS name held now. `store` must outlive the keeper.
  CopyKeeper(std::string path, const Manager& store, std::function<std::string()> host_name);

  // Brings the copy in line. While the store holds tokens the copy holds
  // them too; once the tokens go (Disconnect) it is removed. A store that
  // held no tokens when the keeper was made leaves the copy alone: a start
  // that found nothing to restore must not remove what a later start could.
  // On failure the copy is as before (or, for the folder's flush only,
  // already new) and the next call tries again.
  Result<Outcome> Update();

  // The file may have changed behind the keeper (the partition was away):
  // the next Update compares against the file itself.
  void ForgetFile() { on_disk_.reset(); }

 private:
  // What a copy was made from: the store's change count when it was read,
  // and the host name.
  struct Sources {
    std::uint64_t changes = 0;
    std::string host_name;
  };
  // The bytes of a copy, by size and checksum.
  struct Fingerprint {
    std::size_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const Fingerprint&) const = default;
  };

  Result<Outcome> Remove();

  const std::string path_;
  const Manager& store_;
  const std::function<std::string()> host_name_;
  std::optional<Sources> last_;
  // What the file holds: unset when unknown, a null fingerprint for no file.
  std::optional<std::optional<Fingerprint>> on_disk_;
  bool copy_has_tokens_;
};

}  // namespace bindle::state
