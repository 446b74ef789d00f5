#include "kobo/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace bindle::kobo {
namespace {

FileStamp StampOf(const struct stat& st) {
  constexpr std::int64_t kNano = 1'000'000'000;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * kNano + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * kNano + st.st_ctim.tv_nsec};
}

// SQLite's readers take the WAL-index header only when its two copies
// agree; a writer updates one, then the other. A few tries ride out an
// update in progress.
void ReadWalIndex(const std::string& shm, LibraryStamp& stamp) {
  UniqueFd fd(::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return;  // none: no connection has the library open
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  stamp.shm_device = static_cast<std::uint64_t>(st.st_dev);
  stamp.shm_inode = static_cast<std::uint64_t>(st.st_ino);
  unsigned char both[96];
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t got = ::pread(fd.get(), both, sizeof both, 0);
    if (got != static_cast<ssize_t>(sizeof both)) return;  // empty or short: no index yet
    if (std::memcmp(both, both + 48, 48) == 0) {
      std::memcpy(stamp.wal_index.data(), both, 48);
      return;
    }
  }
  stamp.settled = false;
}

}  // namespace

bool LibraryStamp::operator==(const LibraryStamp& other) const {
  return settled && other.settled && main == other.main && wal == other.wal && shm_device == other.shm_device &&
         shm_inode == other.shm_inode && header == other.header && wal_index == other.wal_index;
}

Result<LibraryStamp> StampLibrary(const std::string& library) {
  LibraryStamp stamp;
  UniqueFd fd(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Wrap("open kobo database", ErrnoError("open " + library, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Wrap("open kobo database", ErrnoError("stat " + library, errno));
  stamp.main = StampOf(st);
  if (::pread(fd.get(), stamp.header.data(), stamp.header.size(), 0) < 0) {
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
