/*
 * Checks that WriteFileAtomically() replaces a file as a whole, with the right permission bits,
 * and cleans up after a failure. The content goes to a neighbour named with ".tmp", which is then
 * renamed over the target, so several tests list the directory to see that the neighbour is gone.
 * Permissions depend on the process's umask, so the tests that compare modes set it first.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "state/test_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle {
namespace {

using state::testing::ListDir;
using support::ModeOf;
using support::ReadFile;
using state::testing::ScopedUmask;
using support::TempDir;
using support::WriteFile;

TEST(WriteFileAtomically, ReplacesTheWholeContentAndLeavesOnlyTheFile) {
  TempDir dir;
  const std::string path = dir / "state";
  // Longer than what follows, so writing over it in place without truncation would leave a visible
  // tail.
  WriteFile(path, "a much longer old content");
  ASSERT_TRUE(WriteFileAtomically(path, "new", FileAccess::kShared));
  EXPECT_EQ(ReadFile(path), "new");
  ASSERT_TRUE(WriteFileAtomically(path, "", FileAccess::kShared));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"});
}

TEST(WriteFileAtomically, PermissionBits) {
  // With no bits masked, a new file's mode is exactly what the code asked for.
  ScopedUmask no_mask(0);
  TempDir dir;
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file before the save
    FileAccess access;
    int want_mode;
  };
  // A shared file keeps the bits it had, and gets 0644 when new. An owner-only file ends at 0600
  // whatever was there, so 0644 loses bits and 0400 gains the owner's write bit.
  const Case cases[] = {
      {"new shared file", -1, FileAccess::kShared, 0644},
      {"existing shared file keeps its bits", 0640, FileAccess::kShared, 0640},
      {"new owner-only file", -1, FileAccess::kOwnerOnly, 0600},
      {"owner-only narrows a wider file", 0644, FileAccess::kOwnerOnly, 0600},
      {"owner-only repairs a narrower file", 0400, FileAccess::kOwnerOnly, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("file" + std::to_string(n++));
    if (c.existing_mode >= 0) {
      WriteFile(path, "old");
      // chmod sets the exact starting mode, whatever mode the helper created the file with.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    Status status = WriteFileAtomically(path, "secret", c.access);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Text();
    EXPECT_EQ(ModeOf(path), c.want_mode) << c.name;
  }
}

TEST(WriteFileAtomically, NewSharedFileHonoursTheUmaskButOwnerOnlyIsExact) {
  ScopedUmask mask(0077);
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomically(dir / "state", "x", FileAccess::kShared));
  // 0644 without the bits of 0077 leaves 0600.
  EXPECT_EQ(ModeOf(dir / "state"), 0600);
  // This mask takes away the owner's write bit too: a file created with 0600 would come out as
  // 0400. The mode must therefore be set explicitly after creation for the check below to hold.
  ScopedUmask odd_mask(0277);
  ASSERT_TRUE(WriteFileAtomically(dir / "user", "x", FileAccess::kOwnerOnly));
  EXPECT_EQ(ModeOf(dir / "user"), 0600);
}

TEST(WriteFileAtomically, StaleTemporaryFromACrashIsReplaced) {
  ScopedUmask no_mask(0);
  TempDir dir;
  const std::string path = dir / "user";
  WriteFile(path + ".tmp", "half a record from before a power cut");
  // Open to everyone, so the check for 0600 below fails if the leftover file is reused with its
  // old mode.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomically(path, "whole", FileAccess::kOwnerOnly));
  EXPECT_EQ(ReadFile(path), "whole");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"user"});
}

TEST(WriteFileAtomically, FailuresNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  {
    SCOPED_TRACE("missing directory is not created");
    const std::string path = dir / "absent/state";
    Status status = WriteFileAtomically(path, "x", FileAccess::kShared);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), ErrorCode::kNotFound);
    // The text names the step that failed and the temporary path, since that is the file being
    // created, not the target.
    EXPECT_EQ(status.error().Text(), "create " + path + ".tmp: No such file or directory");
    EXPECT_EQ(ModeOf(dir / "absent"), -1);
  }
  {
    SCOPED_TRACE("a directory in the file's place");
    const std::string path = dir / "state";
    // A file cannot be renamed over a directory, so the failure comes in the last step, when the
    // temporary file already exists and has to be removed.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    Status status = WriteFileAtomically(path, "x", FileAccess::kShared);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), ErrorCode::kIo);
    // Searching backwards from position 0 can match just at the start, so this compares the prefix
    // and leaves the system's own wording open.
    EXPECT_EQ(status.error().Text().rfind("rename " + path + ".tmp to " + path + ": ", 0), 0u)
        << status.error().Text();
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"});
  }
}

}  // namespace
}  // namespace bindle
