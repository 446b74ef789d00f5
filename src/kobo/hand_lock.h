// SQLite's SHARED lock on the library taken by hand, for a read through an
// immutable connection (which takes no lock of its own), together with the
// side files it saw when taken.
//
// While it is held no connection can delete the library's -wal or -shm
// (deleting needs EXCLUSIVE), and any connection that starts must create them
// before it reads or writes a page. So if the side files stand as they did
// when the lock was taken, nobody wrote the main file meanwhile. The lock is
// held through the process's file table, so no other open or close of the
// library in this process can drop it.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "kobo/file_table.h"

namespace bindle::kobo {

enum class SideFile { kAbsent, kEmpty, kPresent };

// The files SQLite keeps beside a library.
struct SideFiles {
  SideFile wal = SideFile::kAbsent;
  SideFile shm = SideFile::kAbsent;
  // A rollback journal whose header is still valid: a write under way, or
  // one left unfinished (hot) by a writer that died.
  bool live_journal = false;
};

SideFiles ProbeSideFiles(const std::string& library);

class HandLock {
 public:
  // The lock on `library`, or nullopt while a writer holds or awaits
  // EXCLUSIVE.
  static Result<std::optional<HandLock>> Take(const std::string& library);

  // The descriptor the lock is held through, for reading the header.
  int fd() const { return file_.fd(); }
  const SideFiles& seen() const { return seen_; }

  // True when the -journal seen is hot: no writer holds RESERVED, so the
  // main file may hold part of a write that SQLite would roll back first.
  bool HotJournal() const;

  // Whether the -wal and -shm still exist or not as when the lock was taken;
  // checked while it holds, when they can appear but never vanish.
  bool SideFilesUnchanged() const;

 private:
  HandLock(std::string library, LibraryFile file, SideFiles seen)
      : library_(std::move(library)), file_(std::move(file)), seen_(seen) {}

  std::string library_;
  LibraryFile file_;
  SideFiles seen_;
};

}  // namespace bindle::kobo
