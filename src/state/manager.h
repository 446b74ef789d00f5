// The state store: the tokens, one sync record per book and the developer
// settings, held in memory and saved to one file each under the state
// directory at every change. One read-write lock guards everything.
//
// Getters hand out the current record itself as a shared, read-only object;
// holders may keep using it after a later change, which always builds a new
// record (copy-on-write), so no reader ever sees a record mid-change.
//
// Saves replace a file atomically (temporary file, flush, rename), so a crash
// leaves the old or the new record. A mutator whose record holds text that is
// not UTF-8 changes nothing and returns the encoder's error (kInvalidArgument);
// when only writing fails, memory keeps the change and the error is returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/paths.h"
#include "base/result.h"
#include "base/secrets.h"
#include "state/state.pb.h"

namespace bindle::state {

using bindle::BookState;
using bindle::DevConfig;
using bindle::DeviceState;
using bindle::UserState;

class Manager {
 public:
  // Empty records; touches no file. `dir` holds the files state, user, config.
  // `secrets`, when given, is kept up to date with the tokens in memory.
  explicit Manager(std::string dir = kStateDir, std::shared_ptr<Secrets> secrets = nullptr);

  // Creates the directory (0755) and reads the three files in the order
  // state, user, config, each on its own. A missing or unreadable file keeps
  // its record silently; one that does not decode, or that is not a regular
  // file, keeps its record too and is named in the error, and the others
  // still load. Several such failures are joined with "; ".
  Status Load() EXCLUDES(mu_);

  std::shared_ptr<const UserState> GetUserState() const EXCLUDES(mu_);
  // Sets both tokens and saves the user file (always mode 0600).
  Status SetTokens(std::string_view access_token, std::string_view refresh_token) EXCLUDES(mu_);
  // Replaces the tokens with an empty record and saves it.
  Status ClearTokens() EXCLUDES(mu_);
  // True when an access token is stored, whatever its expiry.
  bool IsAuthenticated() const EXCLUDES(mu_);

  std::shared_ptr<const DeviceState> GetDeviceState() const EXCLUDES(mu_);
  // Replaces all book records with none and saves the state file.
  Status ClearDeviceState() EXCLUDES(mu_);
  // The stored record for `book_id`, or nullptr.
  std::shared_ptr<const BookState> GetBookState(std::string_view book_id) const EXCLUDES(mu_);
  // Stores `record` under `book_id` and saves the whole state file.
  Status SetBookState(std::string_view book_id, const BookState& record) EXCLUDES(mu_);

  std::shared_ptr<const DevConfig> GetDevConfig() const EXCLUDES(mu_);
  // Makes `config` current and saves the config file; nullptr is refused.
  Status SetDevConfig(std::shared_ptr<const DevConfig> config) EXCLUDES(mu_);

  const std::string& device_path() const { return device_path_; }
  const std::string& user_path() const { return user_path_; }
  const std::string& config_path() const { return config_path_; }

 private:
  std::string dir_;
  std::string device_path_;
  std::string user_path_;
  std::string config_path_;

  mutable SharedMutex mu_;
  std::shared_ptr<const DeviceState> device_state_ GUARDED_BY(mu_);
  std::shared_ptr<const UserState> user_state_ GUARDED_BY(mu_);
  std::shared_ptr<const DevConfig> dev_config_ GUARDED_BY(mu_);
  const std::shared_ptr<Secrets> secrets_;
};

// The entry's constructor: a Manager over the device's state directory.
std::unique_ptr<Manager> NewManager(std::string dir = kStateDir, std::shared_ptr<Secrets> secrets = nullptr);

}  // namespace bindle::state
