// Every descriptor and SQLite connection this process holds on the library,
// through one table per process.
//
// POSIX record locks belong to a process and a file, not to a descriptor:
// closing any descriptor on a file drops every lock the process holds on it,
// and the process's locks on the same bytes merge into one. A SHARED lock
// taken by hand on the library would be dropped, unnoticed, by any other code
// of this process that opened and closed the library meanwhile (a stamp, a
// probe, a SQLite connection's close). So every open of the library goes
// through `LibraryFile` or `LibraryConnection`, and the table closes a file's
// descriptors only once nothing of this process uses the file, and a
// connection only once no lock is held on it. Thread-safe.
#pragma once

#include <string>

#include "base/result.h"

struct sqlite3;

namespace bindle::kobo {

struct FileEntry;

// A read-only descriptor on a library file. Its close waits until nothing
// else of this process uses the same file.
class LibraryFile {
 public:
  static Result<LibraryFile> Open(const std::string& path);
  LibraryFile(LibraryFile&& other) noexcept;
  LibraryFile& operator=(LibraryFile&& other) noexcept;
  ~LibraryFile();

  int fd() const { return fd_; }

  // SQLite's SHARED lock on the file, taken as SQLite's readers take it;
  // false when a writer holds or awaits EXCLUSIVE. Held until UnlockShared
  // or until this handle goes; no other open or close of the file in this
  // process can drop it meanwhile.
  Result<bool> LockShared();
  void UnlockShared();
  bool locked() const { return locked_; }

 private:
  LibraryFile(FileEntry* entry, int fd) : entry_(entry), fd_(fd) {}
  void Release();

  FileEntry* entry_ = nullptr;
  int fd_ = -1;
  bool locked_ = false;
};

// A read-only SQLite connection on the library (`immutable`: opened with
// immutable=1, taking no lock and opening no side file). Closing it closes
// SQLite's descriptor on the file, so while this process holds a lock on the
// file the close is deferred until the last lock goes. While it is open, no
// LibraryFile on the library or its -shm closes its descriptor.
class LibraryConnection {
 public:
  static Result<LibraryConnection> Open(const std::string& path, bool immutable);
  LibraryConnection(LibraryConnection&& other) noexcept;
  LibraryConnection& operator=(LibraryConnection&& other) noexcept;
  ~LibraryConnection();

  sqlite3* get() const { return db_; }

 private:
  LibraryConnection(FileEntry* entry, sqlite3* db) : entry_(entry), db_(db) {}
  void Release();

  FileEntry* entry_ = nullptr;
  FileEntry* shm_entry_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace bindle::kobo
