/*
 * Takes the SHARED lock first and probes the side files second, so the stored snapshot describes a
 * -wal and -shm that cannot vanish while the lock lasts; a later probe is compared with it.
 */
#include "kobo/hand_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "kobo/source_read.h"

namespace bindle::kobo {
namespace {

SideFile Probe(const std::string& path) {
  struct stat st {};
  // Any lstat failure counts as absent. No descriptor is opened, as closing one on the -shm would
  // drop this process's locks there.
  if (::lstat(path.c_str(), &st) != 0) return SideFile::kAbsent;
  return st.st_size == 0 ? SideFile::kEmpty : SideFile::kPresent;
}

// As SQLite judges a journal: one whose first byte is zero (a persisted or
// truncated journal's header) holds nothing to roll back.
bool LiveJournal(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  unsigned char first = 0;
  return ::pread(fd.get(), &first, 1, 0) == 1 && first != 0;
}

}  // namespace

SideFiles ProbeSideFiles(const std::string& library) {
  return {Probe(library + "-wal"), Probe(library + "-shm"), LiveJournal(library + "-journal")};
}

Result<std::optional<HandLock>> HandLock::Take(const std::string& library) {
  ASSIGN_OR_RETURN(LibraryFile file, LibraryFile::Open(library));
  ASSIGN_OR_RETURN(bool locked, file.LockShared());
  if (!locked) return std::optional<HandLock>();
  SideFiles seen = ProbeSideFiles(library);
  return std::optional<HandLock>(HandLock(library, std::move(file), seen));
}

// A running writer's journal is live too, but its RESERVED lock shows that nothing needs rolling
// back.
bool HandLock::HotJournal() const { return seen_.live_journal && !ReservedHeldElsewhere(file_.fd()); }

bool HandLock::SideFilesUnchanged() const {
  const SideFiles now = ProbeSideFiles(library_);
  // Only existence counts: kEmpty turning kPresent is unchanged, kAbsent turning kEmpty is not.
  return (now.wal != SideFile::kAbsent) == (seen_.wal != SideFile::kAbsent) &&
         (now.shm != SideFile::kAbsent) == (seen_.shm != SideFile::kAbsent);
}

}  // namespace bindle::kobo
