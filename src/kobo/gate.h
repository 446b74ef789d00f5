// Whether the library's storage is there to be read, shared between the
// thread that watches the mount table and the sync pass that reads. While
// the storage is gone no read starts, and a read under way when it goes is
// interrupted so that the pass closes its descriptors at once. Thread-safe.
#pragma once

#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "kobo/reader.h"

namespace bindle::kobo {

class LibraryGate {
 public:
  // `folder` names the storage in errors, e.g. "/mnt/onboard". Starts open.
  explicit LibraryGate(std::string folder) : folder_(std::move(folder)) {}

  // The storage went (false) or came back (true). Going interrupts the
  // database that a pass has entered.
  void SetMounted(bool mounted) EXCLUDES(mu_);
  bool mounted() const EXCLUDES(mu_);
  // OkStatus while mounted, else "library not mounted: <folder>".
  Status Check() const EXCLUDES(mu_);

  // A pass is about to read through `db`: fails as Check does while the
  // storage is gone. Leave before `db` closes for good.
  Status Enter(Database& db) EXCLUDES(mu_);
  void Leave() EXCLUDES(mu_);

 private:
  Error NotMounted() const;

  const std::string folder_;
  mutable Mutex mu_;
  bool mounted_ GUARDED_BY(mu_) = true;
  Database* entered_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace bindle::kobo
