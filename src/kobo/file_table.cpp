#include "kobo/file_table.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kobo/source_read.h"

namespace bindle::kobo {

// What this process holds on one file (device and inode).
struct FileEntry {
  std::pair<dev_t, ino_t> key{};
  // Every descriptor opened on the file; all closed together once `users`
  // reaches zero, as closing one would drop the locks held through another.
  std::vector<int> fds;
  // Open LibraryFile handles and connections, deferred ones included.
  int users = 0;
  // LibraryFile handles that hold the SHARED lock.
  int locks = 0;
  // Connections that are open and in use.
  int connections = 0;
  // Connections given up while a lock was held, closed when the last lock
  // goes, each with the -shm entry it keeps in use (or null).
  std::vector<std::pair<sqlite3*, FileEntry*>> deferred;
};

namespace {

class FileTable {
 public:
  FileEntry* Enter(std::pair<dev_t, ino_t> key, int fd) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    FileEntry& entry = entries_[key];
    entry.key = key;
    if (fd >= 0) entry.fds.push_back(fd);
    ++entry.users;
    return &entry;
  }

  void AddConnection(FileEntry* entry) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++entry->connections;
  }

  Result<bool> Lock(FileEntry* entry, int fd) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ASSIGN_OR_RETURN(bool locked, kobo::LockShared(fd));
    if (locked) ++entry->locks;
    return locked;
  }

  void Unlock(FileEntry* entry, int fd) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--entry->locks > 0) return;
    // Closing a deferred connection drops every lock on the file: nothing
    // needs one any more.
    for (auto [db, shm] : std::exchange(entry->deferred, {})) {
      sqlite3_close_v2(db);
      --entry->users;
      if (shm != nullptr) LeaveLocked(shm);
    }
    // A connection in use may hold SQLite's own SHARED lock on these bytes,
    // merged with ours: unlocking would drop it; its close releases both.
    if (entry->connections == 0) kobo::UnlockShared(fd);
  }

  void CloseConnection(FileEntry* entry, FileEntry* shm, sqlite3* db) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --entry->connections;
    if (entry->locks > 0) {
      entry->deferred.emplace_back(db, shm);
      return;
    }
    sqlite3_close_v2(db);
    LeaveLocked(entry);
    if (shm != nullptr) LeaveLocked(shm);
  }

  void Leave(FileEntry* entry) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    LeaveLocked(entry);
  }

 private:
  void LeaveLocked(FileEntry* entry) REQUIRES(mu_) {
    if (--entry->users > 0) return;
    for (int fd : entry->fds) ::close(fd);
    entries_.erase(entry->key);
  }

  Mutex mu_;
  std::map<std::pair<dev_t, ino_t>, FileEntry> entries_ GUARDED_BY(mu_);
};

// One per process, as the locks are; never destroyed, so that handles
// released during exit still find it.
FileTable& Table() {
  static FileTable* table = new FileTable();
  return *table;
}

// `path` as a URI's path: SQLite decodes %HH escapes there and ends the path
// at '?' or '#'.
std::string UriPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<LibraryFile> LibraryFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);  // not yet known to the table: no lock can be held through it
    return ErrnoError("stat " + path, err);
  }
  return LibraryFile(Table().Enter({st.st_dev, st.st_ino}, fd), fd);
}

LibraryFile::LibraryFile(LibraryFile&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

LibraryFile& LibraryFile::operator=(LibraryFile&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::exchange(other.entry_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LibraryFile::~LibraryFile() { Release(); }

void LibraryFile::Release() {
  if (entry_ == nullptr) return;
  UnlockShared();
  Table().Leave(std::exchange(entry_, nullptr));
  fd_ = -1;
}

Result<bool> LibraryFile::LockShared() {
  if (locked_) return true;
  Result<bool> locked = Table().Lock(entry_, fd_);
  if (locked) locked_ = *locked;
  return locked;
}

void LibraryFile::UnlockShared() {
  if (!std::exchange(locked_, false)) return;
  Table().Unlock(entry_, fd_);
}

Result<LibraryConnection> LibraryConnection::Open(const std::string& path, bool immutable) {
  // The file's identity before SQLite opens it: the table keys on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(ErrorCode::kIo, "open " + path + ": " + sqlite3_errstr(SQLITE_CANTOPEN));
  }
  LibraryConnection connection(Table().Enter({st.st_dev, st.st_ino}, -1), nullptr);
  Table().AddConnection(connection.entry_);
  // SQLite's locks on the -shm (its read marks) are as exposed to a stray
  // close as those on the main file: the -shm's entry stays in use too.
  if (!immutable && ::stat((path + "-shm").c_str(), &st) == 0) {
    connection.shm_entry_ = Table().Enter({st.st_dev, st.st_ino}, -1);
  }
  const std::string name = immutable ? UriPath(path) + "?immutable=1" : path;
  const int flags = SQLITE_OPEN_READONLY | (immutable ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(name.c_str(), &connection.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    return Error(ErrorCode::kIo, "open " + path + ": " +
                                     (connection.db_ != nullptr ? sqlite3_errmsg(connection.db_) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(connection.db_, 1);
  sqlite3_db_config(connection.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return connection;
}

LibraryConnection::LibraryConnection(LibraryConnection&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      shm_entry_(std::exchange(other.shm_entry_, nullptr)),
      db_(std::exchange(other.db_, nullptr)) {}

LibraryConnection& LibraryConnection::operator=(LibraryConnection&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::exchange(other.entry_, nullptr);
    shm_entry_ = std::exchange(other.shm_entry_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

LibraryConnection::~LibraryConnection() { Release(); }

void LibraryConnection::Release() {
  if (entry_ == nullptr) return;
  Table().CloseConnection(std::exchange(entry_, nullptr), std::exchange(shm_entry_, nullptr),
                          std::exchange(db_, nullptr));
}

}  // namespace bindle::kobo
