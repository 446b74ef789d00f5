/*
 * Update compares the store's change count and the host name with those it last settled on, and
 * goes on only when they differ or the file's content is unknown. The encoded records are then
 * matched by size and checksum against the file, so an equal copy is not rewritten. Once the
 * tokens are gone, Remove deletes the copy instead.
 */
#include "state/copy_keeper.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "state/files.h"
#include "state/state_copy.h"

namespace bindle::state {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : path.substr(0, slash);
}

}  // namespace

CopyKeeper::CopyKeeper(std::string path, const Manager& store, std::function<std::string()> host_name)
    : path_(std::move(path)),
      store_(store),
      host_name_(std::move(host_name)),
      copy_has_tokens_(store.IsAuthenticated()) {}

Result<CopyKeeper::Outcome> CopyKeeper::Update() {
  // Counted before the records are read: a change made meanwhile leaves a
  // later count, so the next update looks again.
  const std::uint64_t changes = store_.ChangeCount();
  const std::shared_ptr<const UserState> user = store_.GetUserState();
  const std::shared_ptr<const DeviceState> device = store_.GetDeviceState();
  const std::shared_ptr<const DevConfig> config = store_.GetDevConfig();
  const std::string host_name = host_name_ ? host_name_() : std::string();
  if (on_disk_ && last_ && last_->changes == changes && last_->host_name == host_name) return Outcome::kUnchanged;
  const Sources sources{changes, host_name};

  if (user->access_token().empty()) {
    if (!copy_has_tokens_) {
      last_ = sources;
      return Outcome::kUnchanged;
    }
    // A failed removal returns here with copy_has_tokens_ still true and last_ unchanged, so the
    // next call tries again.
    ASSIGN_OR_RETURN(Outcome removed, Remove());
    last_ = sources;
    return removed;
  }

  ASSIGN_OR_RETURN(std::string bytes, EncodeStateCopy(*user, *device, *config, host_name));
  const Fingerprint wanted{bytes.size(), Crc32(bytes)};
  if (!on_disk_) {
    Result<std::string> current = ReadWholeFile(path_);
    // Sets only the outer optional, meaning no file. A failed read leaves it so, which differs
    // from every wanted fingerprint and leads to a write.
    on_disk_.emplace();
    if (current) *on_disk_ = Fingerprint{current->size(), Crc32(*current)};
  }
  if (*on_disk_ != wanted) {
    if (Status made = CreateDirectories(FolderOf(path_), 0755); !made) {
      return Error::Wrap("create state copy folder", std::move(made).error());
    }
    if (Status written = WriteFileAtomically(path_, bytes, FileAccess::kShared); !written) {
      // A failed write may still have replaced the file, so the next call reads it again.
      on_disk_.reset();
      return std::move(written).error();
    }
    *on_disk_ = wanted;
    last_ = sources;
    copy_has_tokens_ = true;
    return Outcome::kWritten;
  }
  last_ = sources;
  copy_has_tokens_ = true;
  return Outcome::kUnchanged;
}

Result<CopyKeeper::Outcome> CopyKeeper::Remove() {
  if (::unlink(path_.c_str()) != 0) {
    // A file already gone counts as success, but not as kRemoved.
    if (errno != ENOENT) return ErrnoError("remove " + path_, errno);
    on_disk_.emplace();
    copy_has_tokens_ = false;
    return Outcome::kUnchanged;
  }
  on_disk_.emplace();
  copy_has_tokens_ = false;
  return Outcome::kRemoved;
}

}  // namespace bindle::state
