#include "state/manager.h"

#include <utility>

#include "base/atomic_file.h"
#include "state/files.h"
#include "state/record_codec.h"

namespace bindle::state {

namespace {

// Reads and decodes one state file into a fresh record that replaces
// `current`. A missing or unreadable file keeps `current` and is no error;
// one that is not a regular file, or does not decode, keeps it too and is.
template <class Record>
Status LoadRecord(const std::string& path, std::shared_ptr<const Record>& current) {
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    if (bytes.error().code() == ErrorCode::kInvalidArgument) return std::move(bytes).error();
    return OkStatus();
  }
  auto record = std::make_shared<Record>();
  RETURN_IF_ERROR(DecodeRecord(*bytes, path, *record));
  current = std::move(record);
  return OkStatus();
}

// `status` added to `failures`, the texts joined with "; " under the first
// failure's code.
void Note(Status status, Status& failures) {
  if (status) return;
  if (failures) {
    failures = std::move(status);
    return;
  }
  failures = Error(failures.error().code(), failures.error().Text() + "; " + status.error().Text());
}

}  // namespace

Manager::Manager(std::string dir, ManagerOptions options)
    : dir_(std::move(dir)),
      device_path_(dir_ + "/state"),
      user_path_(dir_ + "/user"),
      config_path_(dir_ + "/config"),
      options_(std::move(options)),
      clock_(base::ClockOr(options_.clock)),
      device_state_(std::make_shared<DeviceState>()),
      user_state_(std::make_shared<UserState>()),
      dev_config_(std::make_shared<DevConfig>()) {}

Status Manager::Load() {
  MutexLock save(save_mu_);
  WriterLock lock(mu_);
  if (Status made = CreateDirectories(dir_, 0755); !made) {
    return Error::Wrap("create state dir", std::move(made).error());
  }
  // Each file on its own: a damaged book record file must not cost the
  // tokens or the developer settings, nor they it.
  Status failures = OkStatus();
  Note(LoadRecord(device_path_, device_state_), failures);
  Note(LoadRecord(user_path_, user_state_), failures);
  Note(LoadRecord(config_path_, dev_config_), failures);
  if (options_.secrets) options_.secrets->Set(user_state_->access_token(), user_state_->refresh_token());
  return failures;
}

// Every mutator follows one order under the save lock: build the new record,
// encode it, and only then make it current (under the read-write lock, for
// the moment of a pointer swap) and write the file. A record that cannot be
// encoded (text that is not UTF-8) is refused before memory changes: kept, it
// would make every later save of that file fail. Once encoded, the record
// stays current even when writing fails, and the next successful save of
// that file writes it.
//
// Held-back book records are written before any other file, so the files
// change in the order the calls were made: a logout during a pass clears the
// tokens after the records uploaded with them, never before.

std::shared_ptr<const UserState> Manager::GetUserState() const {
  ReaderLock lock(mu_);
  return user_state_;
}

Status Manager::SetTokens(std::string_view access_token, std::string_view refresh_token) {
  MutexLock save(save_mu_);
  // A changed copy, never the shared record: a reader holding the old one must
  // see both of its tokens as they were. The copy keeps unknown fields.
  auto next = std::make_shared<UserState>(*GetUserState());
  next->set_access_token(std::string(access_token));
  next->set_refresh_token(std::string(refresh_token));
  ASSIGN_OR_RETURN(std::string bytes, EncodeRecord(*next));
  // A failed book save stays pending for the pass's own flush to report.
  (void)FlushBookStatesLocked();
  {
    WriterLock lock(mu_);
    user_state_ = std::move(next);
  }
  if (options_.secrets) options_.secrets->Set(access_token, refresh_token);
  Status written = WriteFileAtomically(user_path_, bytes, FileAccess::kOwnerOnly);
  Changed();
  return written;
}

Status Manager::ClearTokens() {
  MutexLock save(save_mu_);
  (void)FlushBookStatesLocked();
  {
    WriterLock lock(mu_);
    user_state_ = std::make_shared<UserState>();
  }
  if (options_.secrets) options_.secrets->Set("", "");
  Status written = WriteFileAtomically(user_path_, "", FileAccess::kOwnerOnly);
  Changed();
  return written;
}

bool Manager::IsAuthenticated() const {
  ReaderLock lock(mu_);
  return !user_state_->access_token().empty();
}

std::shared_ptr<const DeviceState> Manager::GetDeviceState() const {
  ReaderLock lock(mu_);
  return device_state_;
}

Status Manager::ClearDeviceState() {
  MutexLock save(save_mu_);
  // Held-back records would be cleared with the rest.
  held_books_.clear();
  return PublishDeviceState(std::make_shared<DeviceState>());
}

std::shared_ptr<const BookState> Manager::GetBookState(std::string_view book_id) const {
  std::shared_ptr<const DeviceState> device = GetDeviceState();
  const auto& books = device->books();
  const auto it = books.find(book_id);
  if (it == books.end()) return nullptr;
  // Shares ownership of the whole DeviceState, which never changes once
  // published, so the entry stays valid as long as the caller holds it.
  return std::shared_ptr<const BookState>(std::move(device), &it->second);
}

Status Manager::SetBookState(std::string_view book_id, const BookState& record, BookSave when) {
  MutexLock save(save_mu_);
  // The entry is checked alone, so that one the map could not encode (an id
  // or a text that is not UTF-8) is refused now rather than failing the
  // batch it would join.
  DeviceState entry;
  BookState& held = (*entry.mutable_books())[std::string(book_id)] = record;
  RETURN_IF_ERROR(EncodeRecord(entry));
  const auto now = clock_.Steady();
  if (held_books_.empty()) held_since_ = now;
  held_books_.insert_or_assign(std::string(book_id), std::move(held));
  if (when == BookSave::kBatched) {
    // Each save rewrites the whole file: waiting until the batch is half as
    // large as the file makes the saves of a growing file add up to about
    // three times its final size.
    const bool recent = now - last_device_save_ < options_.book_batch_interval;
    const bool small = held_books_.size() * 2 < static_cast<std::size_t>(GetDeviceState()->books_size());
    const bool young = now - held_since_ < options_.book_batch_longest;
    if (recent || (small && young)) return OkStatus();
  }
  return FlushBookStatesLocked();
}

Status Manager::FlushBookStates() {
  MutexLock save(save_mu_);
  return FlushBookStatesLocked();
}

Status Manager::FlushBookStatesLocked() {
  if (held_books_.empty()) {
    if (!device_unsaved_) return OkStatus();
    return PublishDeviceState(GetDeviceState());
  }
  // One changed copy of the whole map for the batch: readers may be walking
  // the current one, and finding its use_count() at one would not order a
  // reader's last look before a change made in place.
  auto next = std::make_shared<DeviceState>(*GetDeviceState());
  auto& books = *next->mutable_books();
  for (auto& [id, record] : held_books_) books[id] = std::move(record);
  held_books_.clear();
  return PublishDeviceState(std::move(next));
}

Status Manager::PublishDeviceState(std::shared_ptr<const DeviceState> next) {
  // Swapped in before encoding, so that the map it replaces (freed here
  // unless a reader still holds it, and outside the lock) is gone by the time
  // the encoding is built: a large library's flush then holds one map and its
  // bytes, not two maps and the bytes.
  std::shared_ptr<const DeviceState> replaced = next;
  {
    WriterLock lock(mu_);
    device_state_.swap(replaced);
  }
  replaced.reset();
  Changed();
  // Every record in the map was encodable on its own, so the map is too.
  Result<std::string> bytes = EncodeRecord(*next);
  last_device_save_ = clock_.Steady();
  device_unsaved_ = true;
  if (!bytes) return std::move(bytes).error();
  RETURN_IF_ERROR(WriteFileAtomically(device_path_, *bytes, FileAccess::kShared));
  device_unsaved_ = false;
  return OkStatus();
}

std::shared_ptr<const DevConfig> Manager::GetDevConfig() const {
  ReaderLock lock(mu_);
  return dev_config_;
}

Status Manager::SetDevConfig(std::shared_ptr<const DevConfig> config) {
  if (config == nullptr) {
    return Error(ErrorCode::kInvalidArgument, "set dev config: no record given");
  }
  MutexLock save(save_mu_);
  ASSIGN_OR_RETURN(std::string bytes, EncodeRecord(*config));
  (void)FlushBookStatesLocked();
  {
    WriterLock lock(mu_);
    dev_config_ = std::move(config);
  }
  Status written = WriteFileAtomically(config_path_, bytes, FileAccess::kShared);
  Changed();
  return written;
}

void Manager::Changed() {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (options_.on_change) options_.on_change();
}

std::unique_ptr<Manager> NewManager(std::string dir, std::shared_ptr<Secrets> secrets) {
  ManagerOptions options;
  options.secrets = std::move(secrets);
  return std::make_unique<Manager>(std::move(dir), std::move(options));
}

std::unique_ptr<Manager> NewManager(std::string dir, ManagerOptions options) {
  return std::make_unique<Manager>(std::move(dir), std::move(options));
}

}  // namespace bindle::state
