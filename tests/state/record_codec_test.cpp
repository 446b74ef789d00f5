#include "state/record_codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "state/test_files.h"

namespace bindle::state {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testing::Bytes;

constexpr char kBadUtf8[] = "ok\xC3\x28";

BookState WorkedBook() {
  BookState book;
  book.set_last_highlight_ts(300);
  book.set_highlight_count(2);
  book.set_title("T");
  book.add_authors("A");
  book.add_authors("");
  return book;
}

const std::string kWorkedBookBytes =
    Bytes({0x08, 0xAC, 0x02, 0x10, 0x02, 0x1A, 0x01, 0x54, 0x22, 0x01, 0x41, 0x22, 0x00});

template <class Record>
void ExpectRoundTrip(const Record& record, const std::string& bytes) {
  Result<std::string> encoded = EncodeRecord(record);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  EXPECT_EQ(*encoded, bytes);
  Record decoded;
  Status status = DecodeRecord(bytes, "mem", decoded);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(MessageDifferencer::Equals(decoded, record)) << decoded.DebugString();
}

TEST(RecordCodec, FileFormatExamplesEncodeAndDecodeToTheExactBytes) {
  {
    SCOPED_TRACE("BookState with an empty author name");
    ExpectRoundTrip(WorkedBook(), kWorkedBookBytes);
  }
  {
    SCOPED_TRACE("DeviceState with one book");
    DeviceState device;
    (*device.mutable_books())["id"] = WorkedBook();
    ExpectRoundTrip(device, Bytes({0x0A, 0x13, 0x0A, 0x02, 0x69, 0x64, 0x12, 0x0D}) + kWorkedBookBytes);
  }
  {
    SCOPED_TRACE("entry with an empty key and an empty record");
    DeviceState device;
    (*device.mutable_books())[""] = BookState();
    ExpectRoundTrip(device, Bytes({0x0A, 0x04, 0x0A, 0x00, 0x12, 0x00}));
  }
  {
    SCOPED_TRACE("DevConfig without api_url");
    DevConfig config;
    config.set_dev_mode(true);
    config.set_connect_url("x");
    ExpectRoundTrip(config, Bytes({0x08, 0x01, 0x12, 0x01, 0x78}));
  }
  {
    SCOPED_TRACE("negative numbers take ten bytes");
    BookState book;
    book.set_last_highlight_ts(-1);
    book.set_highlight_count(-2);
    ExpectRoundTrip(book, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  //
                                 0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  }
  {
    SCOPED_TRACE("UserState");
    UserState user;
    user.set_access_token("a");
    user.set_refresh_token("r");
    ExpectRoundTrip(user, Bytes({0x0A, 0x01, 0x61, 0x12, 0x01, 0x72}));
  }
  {
    SCOPED_TRACE("empty records are empty files");
    ExpectRoundTrip(DeviceState(), "");
    ExpectRoundTrip(UserState(), "");
    ExpectRoundTrip(DevConfig(), "");
  }
}

TEST(RecordCodec, EqualMapsEncodeToEqualBytesWhateverTheInsertionOrder) {
  DeviceState forward;
  DeviceState backward;
  for (int i = 0; i < 50; ++i) (*forward.mutable_books())["book" + std::to_string(i)].set_highlight_count(i);
  for (int i = 49; i >= 0; --i) (*backward.mutable_books())["book" + std::to_string(i)].set_highlight_count(i);
  Result<std::string> a = EncodeRecord(forward);
  Result<std::string> b = EncodeRecord(backward);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(RecordCodec, DecodingFollowsTheProtobufRules) {
  DeviceState last_entry_wins;
  (*last_entry_wins.mutable_books())["id"].set_highlight_count(2);
  DeviceState empty_entry;
  (*empty_entry.mutable_books())[""];
  BookState last_value_wins;
  last_value_wins.set_title("B");
  last_value_wins.set_highlight_count(1);

  struct Case {
    const char* name;
    std::string bytes;
    DeviceState want;
  };
  const Case cases[] = {
      {"same book twice keeps the last entry",
       Bytes({0x0A, 0x08, 0x0A, 0x02, 'i', 'd', 0x12, 0x02, 0x10, 0x01,  //
              0x0A, 0x08, 0x0A, 0x02, 'i', 'd', 0x12, 0x02, 0x10, 0x02}),
       last_entry_wins},
      {"entry without key or value", Bytes({0x0A, 0x00}), empty_entry},
      {"value before key", Bytes({0x0A, 0x08, 0x12, 0x02, 0x10, 0x02, 0x0A, 0x02, 'i', 'd'}), last_entry_wins},
  };
  for (const Case& c : cases) {
    DeviceState got;
    Status status = DecodeRecord(c.bytes, "mem", got);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Text();
    EXPECT_TRUE(MessageDifferencer::Equals(got, c.want)) << c.name << ": " << got.DebugString();
  }

  BookState book;
  ASSERT_TRUE(DecodeRecord(Bytes({0x10, 0x01, 0x1A, 0x01, 'A', 0x1A, 0x01, 'B'}), "mem", book));
  EXPECT_TRUE(MessageDifferencer::Equals(book, last_value_wins)) << book.DebugString();
}

TEST(RecordCodec, UndecodableBytesFailWithASelfExplanatoryErrorAndNothingOnStderr) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case device_cases[] = {
      {"truncated varint", Bytes({0x0A, 0x80})},
      {"length beyond the end", Bytes({0x0A, 0x05, 0x0A})},
      {"title not UTF-8", Bytes({0x0A, 0x07, 0x12, 0x05, 0x1A, 0x03, 'o', 0xC3, 0x28})},
      {"key not UTF-8", Bytes({0x0A, 0x04, 0x0A, 0x02, 0xC3, 0x28})},
      {"garbage", "not a protobuf at all\xFF\xFF"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : device_cases) {
    DeviceState record;
    Status status = DecodeRecord(c.bytes, "/dir/state", record);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().code(), ErrorCode::kCorruption) << c.name;
    EXPECT_EQ(status.error().Text(),
              "/dir/state: not a valid bindle.DeviceState record (malformed protobuf data or text that is not UTF-8)")
        << c.name;
  }
  UserState user;
  Status user_status = DecodeRecord(Bytes({0x0A, 0x01, 0xFF}), "/dir/user", user);
  DevConfig config;
  Status config_status = DecodeRecord(Bytes({0x1A, 0x02, 0xED, 0xA0}), "/dir/config", config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(user_status);
  EXPECT_EQ(user_status.error().Text().rfind("/dir/user: not a valid bindle.UserState record", 0), 0u);
  ASSERT_FALSE(config_status);
  EXPECT_EQ(config_status.error().code(), ErrorCode::kCorruption);
}

// Sets every string field of `record` in turn to text that is not UTF-8 and
// expects the encoder to refuse it, so a string field added to the schema
// later cannot slip past the check.
template <class Record>
void ExpectEveryStringFieldChecked() {
  const auto* descriptor = Record::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() != FieldDescriptor::TYPE_STRING) continue;
    Record record;
    const auto* reflection = record.GetReflection();
    if (field->is_repeated()) {
      reflection->AddString(&record, field, "fine");
      reflection->AddString(&record, field, kBadUtf8);
    } else {
      reflection->SetString(&record, field, kBadUtf8);
    }
    ::testing::internal::CaptureStderr();
    Result<std::string> encoded = EncodeRecord(record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(encoded) << field->full_name();
    EXPECT_EQ(encoded.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(encoded.error().Text(), "encode " + descriptor->full_name() + ": string field " +
                                          field->full_name() + " is not valid UTF-8");
  }
}

TEST(RecordCodec, EncodingRefusesTextThatIsNotUtf8InEveryStringField) {
  ExpectEveryStringFieldChecked<BookState>();
  ExpectEveryStringFieldChecked<UserState>();
  ExpectEveryStringFieldChecked<DevConfig>();

  DeviceState bad_key;
  (*bad_key.mutable_books())[kBadUtf8];
  DeviceState bad_book;
  (*bad_book.mutable_books())["id"].add_authors(kBadUtf8);
  Result<std::string> key_result = EncodeRecord(bad_key);
  Result<std::string> book_result = EncodeRecord(bad_book);
  ASSERT_FALSE(key_result);
  EXPECT_EQ(key_result.error().Text(),
            "encode bindle.DeviceState: string field bindle.DeviceState.BooksEntry.key is not valid UTF-8");
  ASSERT_FALSE(book_result);
  EXPECT_EQ(book_result.error().Text(),
            "encode bindle.DeviceState: string field bindle.BookState.authors is not valid UTF-8");
}

TEST(RecordCodec, UnknownFieldsSurviveDecodeAndEncodeAfterTheKnownOnes) {
  // A book with title "T" and unknown field 11 (varint 5), then, at the top,
  // unknown field 2 (varint 7) written before the known map entry.
  const std::string book = Bytes({0x1A, 0x01, 'T', 0x58, 0x05});
  const std::string entry = Bytes({0x0A, 0x02, 'i', 'd', 0x12, 0x05}) + book;
  const std::string unknown = Bytes({0x10, 0x07});
  const std::string input = unknown + Bytes({0x0A, 0x0B}) + entry;

  DeviceState record;
  ASSERT_TRUE(DecodeRecord(input, "mem", record));
  EXPECT_EQ(record.books().at("id").title(), "T");
  const DeviceState copy(record);  // as a copy-on-write change makes one
  Result<std::string> encoded = EncodeRecord(copy);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  EXPECT_EQ(*encoded, Bytes({0x0A, 0x0B}) + entry + unknown);
}

}  // namespace
}  // namespace bindle::state
