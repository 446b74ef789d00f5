// The state store: the tokens, one sync record per book and the developer
// settings, held in memory and saved to one file each under the state
// directory at every change (book records may be held back briefly, below).
//
// Getters hand out the current record itself as a shared, read-only object;
// holders may keep using it after a later change, which always builds a new
// record (copy-on-write), so no reader ever sees a record mid-change. Readers
// take a read-write lock only to copy a pointer; mutators are serialised by a
// second lock, held while they encode and write, so a reader never waits for
// the disk.
//
// Saves replace a file atomically (temporary file, flush, rename), so a crash
// leaves the old or the new record. A mutator whose record holds text that is
// not UTF-8 changes nothing and returns the encoder's error (kInvalidArgument);
// when only writing fails, memory keeps the change and the error is returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secrets.h"
#include "state/state.pb.h"

namespace bindle::state {

using bindle::BookState;
using bindle::DevConfig;
using bindle::DeviceState;
using bindle::UserState;

// How soon a book record reaches the state file.
enum class BookSave {
  // Published and saved before the call returns.
  kNow,
  // Published and saved together with the records held back before it, at
  // most once per `book_batch_interval`, and only once the batch holds half
  // as many records as the file or its oldest has waited
  // `book_batch_longest`: a pass that writes every book then rewrites the
  // growing file a few times (about 3x its final size in all), not once a
  // second. FlushBookStates, any kNow save and any save of another file
  // write what is held back first. A crash loses at most the records held
  // then: a third of those a first link wrote, or those of the last
  // `book_batch_longest`; those books are uploaded again by the next pass.
  kBatched,
};

struct ManagerOptions {
  // The least time between two saves of the state file for kBatched records.
  std::chrono::steady_clock::duration book_batch_interval = std::chrono::seconds(1);
  // The longest a kBatched record waits for a batch large enough to save.
  std::chrono::steady_clock::duration book_batch_longest = std::chrono::minutes(2);
  // Times that interval; nullptr is the system's clock.
  const base::Clock* clock = nullptr;
  // When given, kept up to date with the tokens in memory.
  std::shared_ptr<Secrets> secrets;
  // When given, called after each change of a record (tokens, book records
  // as they are published, developer settings), whether or not its file was
  // written. It runs with the store's save lock held: it must return at once
  // and must not call the store.
  std::function<void()> on_change{};
};

class Manager {
 public:
  // Empty records; touches no file. `dir` holds the files state, user, config.
  explicit Manager(std::string dir, ManagerOptions options = {});

  // Creates the directory (0755) and reads the three files in the order
  // state, user, config, each on its own. A missing or unreadable file keeps
  // its record silently; one that does not decode, or that is not a regular
  // file, keeps its record too and is named in the error, and the others
  // still load. Several such failures are joined with "; ".
  Status Load() EXCLUDES(mu_, save_mu_);

  std::shared_ptr<const UserState> GetUserState() const EXCLUDES(mu_);
  // Sets both tokens and saves the user file (always mode 0600).
  Status SetTokens(std::string_view access_token, std::string_view refresh_token) EXCLUDES(mu_, save_mu_);
  // Replaces the tokens with an empty record and saves it.
  Status ClearTokens() EXCLUDES(mu_, save_mu_);
  // True when an access token is stored, whatever its expiry.
  bool IsAuthenticated() const EXCLUDES(mu_);

  std::shared_ptr<const DeviceState> GetDeviceState() const EXCLUDES(mu_);
  // Replaces all book records with none and saves the state file.
  Status ClearDeviceState() EXCLUDES(mu_, save_mu_);
  // The stored record for `book_id`, or nullptr.
  std::shared_ptr<const BookState> GetBookState(std::string_view book_id) const EXCLUDES(mu_);
  // Stores `record` under `book_id` and saves the whole state file, at once
  // or batched (see BookSave). A batched record is checked for encoding at
  // once but reaches readers only when its batch is saved.
  Status SetBookState(std::string_view book_id, const BookState& record, BookSave when = BookSave::kNow)
      EXCLUDES(mu_, save_mu_);
  // Publishes and saves the book records held back by kBatched calls, and
  // retries a state file save that failed. OK when there is nothing to do.
  Status FlushBookStates() EXCLUDES(mu_, save_mu_);

  std::shared_ptr<const DevConfig> GetDevConfig() const EXCLUDES(mu_);
  // Makes `config` current and saves the config file; nullptr is refused.
  Status SetDevConfig(std::shared_ptr<const DevConfig> config) EXCLUDES(mu_, save_mu_);

  // How many changes the store has made to its records so far: read before
  // the getters, a later count means a later change, without holding on to
  // the records to compare them.
  std::uint64_t ChangeCount() const { return changes_.load(std::memory_order_acquire); }

  const std::string& device_path() const { return device_path_; }
  const std::string& user_path() const { return user_path_; }
  const std::string& config_path() const { return config_path_; }

 private:
  // Publishes the held-back book records in one new map and saves the state
  // file when anything is unsaved.
  Status FlushBookStatesLocked() REQUIRES(save_mu_) EXCLUDES(mu_);
  // Counts the change and calls options_.on_change, if any.
  void Changed() REQUIRES(save_mu_);
  // Makes `next` the current book map and saves it.
  Status PublishDeviceState(std::shared_ptr<const DeviceState> next) REQUIRES(save_mu_) EXCLUDES(mu_);

  std::string dir_;
  std::string device_path_;
  std::string user_path_;
  std::string config_path_;

  const ManagerOptions options_;
  const base::Clock& clock_;  // options_.clock, or the system's

  // Serialises the mutators, across their encoding and writing.
  Mutex save_mu_ ACQUIRED_BEFORE(mu_);
  std::map<std::string, BookState, std::less<>> held_books_ GUARDED_BY(save_mu_);
  // The current book map is not yet in the state file (held back or failed).
  bool device_unsaved_ GUARDED_BY(save_mu_) = false;
  std::chrono::steady_clock::time_point last_device_save_ GUARDED_BY(save_mu_){};
  // When the oldest of held_books_ was held back.
  std::chrono::steady_clock::time_point held_since_ GUARDED_BY(save_mu_){};

  // Guards only the current records' pointers.
  mutable SharedMutex mu_;
  std::shared_ptr<const DeviceState> device_state_ GUARDED_BY(mu_);
  std::shared_ptr<const UserState> user_state_ GUARDED_BY(mu_);
  std::shared_ptr<const DevConfig> dev_config_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> changes_{0};
};

// The entry's constructor: a Manager over `dir` that keeps `secrets` current.
std::unique_ptr<Manager> NewManager(std::string dir, std::shared_ptr<Secrets> secrets = nullptr);
std::unique_ptr<Manager> NewManager(std::string dir, ManagerOptions options);

}  // namespace bindle::state
