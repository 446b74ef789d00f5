/*
 * The mounted flag and the entered database share one mutex, so an unmount either makes a later
 * Enter fail or finds the database already entered and interrupts it.
 */
#include "kobo/gate.h"

namespace bindle::kobo {

Error LibraryGate::NotMounted() const { return Error(ErrorCode::kNotFound, "library not mounted: " + folder_); }

void LibraryGate::SetMounted(bool mounted) {
  MutexLock lock(mu_);
  mounted_ = mounted;
  // Under the lock: the pass leaves (under it too) before closing `db`.
  if (!mounted && entered_ != nullptr) entered_->Interrupt();
}

bool LibraryGate::mounted() const {
  MutexLock lock(mu_);
  return mounted_;
}

Status LibraryGate::Check() const {
  MutexLock lock(mu_);
  if (!mounted_) return NotMounted();
  return OkStatus();
}

Status LibraryGate::Enter(Database& db) {
  MutexLock lock(mu_);
  if (!mounted_) return NotMounted();
  entered_ = &db;
  return OkStatus();
}

void LibraryGate::Leave() {
  MutexLock lock(mu_);
  // Left set, the pointer would let a later unmount call Interrupt on a destroyed database.
  entered_ = nullptr;
}

}  // namespace bindle::kobo
