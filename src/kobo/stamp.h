// What SQLite itself keeps about the library's committed state, read without
// opening it as a database: equal stamps taken at two moments mean the
// library held the same committed state at both (and, as the counters only
// move forward, all the time in between).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

struct stat;

namespace bindle::kobo {

// What the file system says of one file; a missing file stamps as all zeros.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modify_ns = 0;
  std::int64_t change_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `st` describes.
FileStamp StampOf(const struct stat& st);

struct LibraryStamp {
  FileStamp main{};
  FileStamp wal{};
  // The -shm's identity only: readers' marks change its bytes and times.
  std::uint64_t shm_device = 0;
  std::uint64_t shm_inode = 0;
  // The database header: file change counter, page count, schema cookie.
  std::array<unsigned char, 100> header{};
  // The WAL-index header (mxFrame, salts, frame checksum, page count,
  // change counter); zeros when there is no -shm.
  std::array<unsigned char, 48> wal_index{};
  // False when the WAL-index header's two copies kept differing (a writer
  // was updating it): such a stamp equals no other.
  bool settled = true;

  bool operator==(const LibraryStamp& other) const;
};

// Stamps the database at `library`: reads its first 100 bytes and the first
// 96 of its -shm, and stats it and its -wal. Keeps no descriptor open.
// A missing or unreadable library fails with "open kobo database: ...".
Result<LibraryStamp> StampLibrary(const std::string& library);

}  // namespace bindle::kobo
