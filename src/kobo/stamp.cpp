#include "kobo/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kobo/file_table.h"

namespace bindle::kobo {
namespace {

// SQLite's readers take the WAL-index header only when its two copies
// agree; a writer updates one, then the other. A few tries ride out an
// update in progress.
void ReadWalIndex(const std::string& shm, LibraryStamp& stamp) {
  // Through the file table, as closing it would drop the read marks a
  // connection of this process holds in it.
  Result<LibraryFile> file = LibraryFile::Open(shm);
  if (!file) return;  // none: no connection has the library open
  const int fd = file->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  stamp.shm_device = static_cast<std::uint64_t>(st.st_dev);
  stamp.shm_inode = static_cast<std::uint64_t>(st.st_ino);
  unsigned char both[96];
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t got = ::pread(fd, both, sizeof both, 0);
    if (got != static_cast<ssize_t>(sizeof both)) return;  // empty or short: no index yet
    if (std::memcmp(both, both + 48, 48) == 0) {
      std::memcpy(stamp.wal_index.data(), both, 48);
      return;
    }
  }
  stamp.settled = false;
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  constexpr std::int64_t kNano = 1'000'000'000;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * kNano + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * kNano + st.st_ctim.tv_nsec};
}

bool LibraryStamp::operator==(const LibraryStamp& other) const {
  return settled && other.settled && main == other.main && wal == other.wal && shm_device == other.shm_device &&
         shm_inode == other.shm_inode && header == other.header && wal_index == other.wal_index;
}

Result<LibraryStamp> StampLibrary(const std::string& library) {
  LibraryStamp stamp;
  // Through the file table: closing a descriptor of its own would drop a
  // lock this process holds on the library.
  Result<LibraryFile> file = LibraryFile::Open(library);
  if (!file) return Error::Wrap("open kobo database", std::move(file).error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Error::Wrap("open kobo database", ErrnoError("stat " + library, errno));
  stamp.main = StampOf(st);
  if (::pread(file->fd(), stamp.header.data(), stamp.header.size(), 0) < 0) {
    return Error::Wrap("open kobo database", ErrnoError("read " + library, errno));
  }
  if (::lstat((library + "-wal").c_str(), &st) == 0) {
    stamp.wal = StampOf(st);
    // SQLite, run as root, hands the -wal to the database's owner each time
    // it opens it, even when it already is: its change time moves with every
    // reader, ours included. Writes move its modification time.
    stamp.wal.change_ns = 0;
  }
  ReadWalIndex(library + "-shm", stamp);
  return stamp;
}

}  // namespace bindle::kobo
