// Placeholder: in-memory only until the real persistence lands.
#include "state/manager.h"

namespace bindle::state {

Manager::Manager(std::string dir)
    : dir_(std::move(dir)),
      device_path_(dir_ + "/state"),
      user_path_(dir_ + "/user"),
      config_path_(dir_ + "/config"),
      device_state_(std::make_shared<DeviceState>()),
      user_state_(std::make_shared<UserState>()),
      dev_config_(std::make_shared<DevConfig>()) {}

Status Manager::Load() { return OkStatus(); }
std::shared_ptr<const UserState> Manager::GetUserState() const { ReaderLock l(mu_); return user_state_; }
Status Manager::SetTokens(std::string_view a, std::string_view r) {
  auto u = std::make_shared<UserState>(*GetUserState());
  u->set_access_token(std::string(a));
  u->set_refresh_token(std::string(r));
  WriterLock l(mu_);
  user_state_ = u;
  return OkStatus();
}
Status Manager::ClearTokens() { WriterLock l(mu_); user_state_ = std::make_shared<UserState>(); return OkStatus(); }
bool Manager::IsAuthenticated() const { return !GetUserState()->access_token().empty(); }
std::shared_ptr<const DeviceState> Manager::GetDeviceState() const { ReaderLock l(mu_); return device_state_; }
Status Manager::ClearDeviceState() { WriterLock l(mu_); device_state_ = std::make_shared<DeviceState>(); return OkStatus(); }
std::shared_ptr<const BookState> Manager::GetBookState(std::string_view id) const {
  auto d = GetDeviceState();
  auto it = d->books().find(std::string(id));
  if (it == d->books().end()) return nullptr;
  return std::shared_ptr<const BookState>(d, &it->second);
}
Status Manager::SetBookState(std::string_view id, const BookState& b) {
  WriterLock l(mu_);
  auto d = std::make_shared<DeviceState>(*device_state_);
  (*d->mutable_books())[std::string(id)] = b;
  device_state_ = d;
  return OkStatus();
}
std::shared_ptr<const DevConfig> Manager::GetDevConfig() const { ReaderLock l(mu_); return dev_config_; }
Status Manager::SetDevConfig(std::shared_ptr<const DevConfig> c) { WriterLock l(mu_); dev_config_ = std::move(c); return OkStatus(); }

std::unique_ptr<Manager> NewManager(std::string dir) { return std::make_unique<Manager>(std::move(dir)); }

}  // namespace bindle::state
