/*
 * Checks the single-file copy of the state: SampleCopy frames three records and a host name with
 * EncodeStateCopy, and RestoreStateCopy turns such a file back into a state folder. The tests keep
 * three outcomes apart: true when records were restored, false when there was nothing to do, and
 * an error for a copy that cannot be used. FilesIn points at a subfolder that does not exist yet,
 * so its absence afterwards shows that nothing was written.
 */
#include "state/state_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/manager.h"
#include "state/test_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::state {
namespace {

using support::ModeOf;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

struct Records {
  UserState user;
  DeviceState device;
  DevConfig config;
};

Records Sample() {
  Records r;
  r.user.set_access_token("access.tok.en");
  r.user.set_refresh_token("refresh");
  BookState& book = (*r.device.mutable_books())["file:///mnt/onboard/a.epub"];
  book.set_title("Ébène");
  book.add_authors("A. Author");
  book.set_highlight_count(3);
  book.set_last_highlight_ts(1700000003);
  r.config.set_dev_mode(true);
  r.config.set_api_url("https://api.example/graphql");
  return r;
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; on
// failure the caller gets an empty string.
std::string SampleCopy(std::string_view host_name = "bindle-kobo-2") {
  const Records r = Sample();
  Result<std::string> bytes = EncodeStateCopy(r.user, r.device, r.config, host_name);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

StateFiles FilesIn(const TempDir& dir) {
  // Manager is given only the folder, so these paths have to carry the file names it uses itself.
  return {.dir = dir / "state-dir",
          .user = dir / "state-dir/user",
          .device = dir / "state-dir/state",
          .config = dir / "state-dir/config",
          .host_name = dir / "state-dir/hostname"};
}

TEST(StateCopy, RestoresEveryRecordIntoAnEmptyStateFolder) {
  TempDir dir;
  WriteFile(dir / "copy", SampleCopy());
  const StateFiles files = FilesIn(dir);

  Result<bool> restored = RestoreStateCopy(dir / "copy", files);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(ModeOf(files.user), 0600);
  EXPECT_EQ(ReadFile(files.host_name), "bindle-kobo-2\n");

  Manager store(files.dir);
  ASSERT_TRUE(store.Load());
  const Records want = Sample();
  // User and config are compared as whole encodings; the books go through lookups instead, since
  // plain serialization gives map entries no fixed order.
  EXPECT_EQ(store.GetUserState()->SerializeAsString(), want.user.SerializeAsString());
  EXPECT_EQ(store.GetDevConfig()->SerializeAsString(), want.config.SerializeAsString());
  ASSERT_NE(store.GetBookState("file:///mnt/onboard/a.epub"), nullptr);
  EXPECT_EQ(store.GetBookState("file:///mnt/onboard/a.epub")->title(), "Ébène");
  EXPECT_EQ(store.GetBookState("file:///mnt/onboard/a.epub")->highlight_count(), 3);
}

TEST(StateCopy, TheStateFolderWinsWheneverOneOfItsFilesExists) {
  for (const char* present : {"user", "state", "config"}) {
    SCOPED_TRACE(present);
    TempDir dir;
    WriteFile(dir / "copy", SampleCopy());
    const StateFiles files = FilesIn(dir);
    std::filesystem::create_directories(files.dir);
    // Existence decides, not content: an empty file is enough to make the folder win, and no other
    // file may appear beside it.
    WriteFile(files.dir + "/" + present, "");

    Result<bool> restored = RestoreStateCopy(dir / "copy", files);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(*restored);
    EXPECT_EQ(testing::ListDir(files.dir), std::vector<std::string>{present});
  }
}

TEST(StateCopy, AHostNameFileAloneIsKeptAndTheRestRestored) {
  TempDir dir;
  WriteFile(dir / "copy", SampleCopy("bindle-kobo-2"));
  const StateFiles files = FilesIn(dir);
  std::filesystem::create_directories(files.dir);
  WriteFile(files.host_name, "bindle-kobo-3\n");

  Result<bool> restored = RestoreStateCopy(dir / "copy", files);
  ASSERT_TRUE(restored);
  // A host name file does not count as state, so the restore still runs, but the name on disk
  // stays bindle-kobo-3 although the copy holds bindle-kobo-2.
  EXPECT_TRUE(*restored);
  EXPECT_EQ(ReadFile(files.host_name), "bindle-kobo-3\n");
  EXPECT_NE(ReadFile(files.user), "");
}

TEST(StateCopy, NoCopyRestoresNothing) {
  TempDir dir;
  Result<bool> restored = RestoreStateCopy(dir / "copy", FilesIn(dir));
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_FALSE(std::filesystem::exists(dir / "state-dir"));
}

TEST(StateCopy, DamagedPartialOrForeignCopiesAreRefusedAndWriteNothing) {
  const std::string good = SampleCopy();
  auto flipped = [&good](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  std::string other_version = good;
  // Byte 8 is the low byte of the version, right after the eight-byte magic. The checksum is left
  // stale, yet the expected error is about the version, so the version has to be judged before the
  // checksum.
  other_version[8] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The header takes 16 bytes and the checksum 4, so the middle of the much longer sample lies in
  // the payload.
  const std::vector<Case> cases = {
      {"empty", "", "not a state copy"},
      {"a text file", "my notes about books\n", "not a state copy"},
      {"the magic alone", good.substr(0, 8), "cut short"},
      {"cut in the payload", good.substr(0, good.size() / 2), "cut short"},
      {"without its checksum", good.substr(0, good.size() - 4), "cut short"},
      {"bytes appended", good + "x", "after its end"},
      {"a flipped payload bit", flipped(good.size() / 2), "checksum mismatch"},
      {"a flipped checksum bit", flipped(good.size() - 1), "checksum mismatch"},
      {"a later version", other_version, "unknown version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "copy", c.bytes);
    Result<bool> restored = RestoreStateCopy(dir / "copy", FilesIn(dir));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code(), ErrorCode::kCorruption);
    EXPECT_NE(restored.error().Text().find(dir / "copy"), std::string::npos) << restored.error().Text();
    EXPECT_NE(restored.error().Text().find(c.error), std::string::npos) << restored.error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir / "state-dir"));
  }
}

TEST(StateCopy, AnIntactFrameAroundTextThatIsNotUtf8IsRefused) {
  // Framed correctly (a writer that does not check, or a collision of the
  // checksum), yet the store could never load these records.
  UserState user;
  user.set_access_token("tok\xC3\x28");
  const std::string payload = [&user] {
    StateCopy copy;
    *copy.mutable_user() = user;
    return copy.SerializePartialAsString();
  }();
  std::string bytes = "BNDLCOPY";
  // Version 1 and then the payload length, each as four bytes with the lowest first: 1 becomes 01
  // 00 00 00.
  for (std::uint32_t v : {1u, static_cast<std::uint32_t>(payload.size())}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  bytes += payload;
  // The checksum covers magic, version, length and payload, so it must be computed before its own
  // bytes are appended.
  const std::uint32_t crc = Crc32(bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));

  Result<StateCopy> decoded = DecodeStateCopy(bytes, "copy");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code(), ErrorCode::kCorruption);
}

TEST(StateCopy, ADirectoryInPlaceOfTheCopyIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir / "copy");
  Result<bool> restored = RestoreStateCopy(dir / "copy", FilesIn(dir));
  ASSERT_FALSE(restored);
  // A missing copy is a plain false and a damaged one kCorruption; a path of the wrong kind gets a
  // code of its own.
  EXPECT_EQ(restored.error().code(), ErrorCode::kInvalidArgument);
}

TEST(StateCopy, Crc32MatchesTheStandardCheckValue) {
  // Other 32-bit CRCs, such as CRC-32C, give another value for these nine digits, so this holds
  // the polynomial fixed; with a different one, copies already written would fail their checksum.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace bindle::state
