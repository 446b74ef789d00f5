/*
 * Pins how EncodeRecord and DecodeRecord treat stored records, from exact bytes to the wording of
 * errors. Expected bytes are written by hand, so a change of format fails here even if encoder and
 * decoder still agree with each other. Records are compared through Canonical. For the UTF-8
 * refusals, DeclaredStringFields reads the list of string fields from a descriptor set at run
 * time, and ExpectEveryStringFieldChecked matches that list against the setter tables.
 */
#include "state/record_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "state/test_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace bindle::state {
namespace {

namespace pb = google::protobuf;
using testing::Bytes;
using support::ReadFile;

// 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and not a continuation byte (0x80 to
// 0xBF).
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

// The deterministic wire encoding, straight from the library: equal for two
// records exactly when every field, map entry and unknown field is equal.
std::string Canonical(const pb::MessageLite& record) {
  std::string bytes;
  {
    // The streams need this inner scope: the coded stream may be handed more buffer than it fills,
    // and its destructor trims the string to the bytes written. Reading `bytes` before the scope
    // ends could show extra bytes at the end.
    pb::io::StringOutputStream raw(&bytes);
    pb::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(record.SerializeToCodedStream(&coded));
  }
  return bytes;
}

// A tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x1A field 3
// with a length. The varint AC 02 is 0x2C + (2 << 7) = 44 + 256 = 300. The last pair, 22 00, is
// the empty author.
const std::string kWorkedBookBytes =
    Bytes({0x08, 0xAC, 0x02, 0x10, 0x02, 0x1A, 0x01, 0x54, 0x22, 0x01, 0x41, 0x22, 0x00});

// Decoding starts from `bytes`, not from the encoder's output, so each direction is held to the
// written format on its own. An ASSERT here leaves only this helper; the calling test goes on to
// its next example.
template <class Record>
void ExpectRoundTrip(const Record& record, const std::string& bytes) {
  Result<std::string> encoded = EncodeRecord(record);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  EXPECT_EQ(*encoded, bytes);
  Record decoded;
  Status status = DecodeRecord(bytes, "mem", decoded);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(Canonical(decoded), Canonical(record));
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
    // Lengths nest: 4 bytes of key, 2 of value header and 13 of book make 19, or 0x13.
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
    // A negative value is sign-extended to 64 bits and cut into groups of seven: nine bytes carry
    // 63 bits and the tenth, 01, the last one. For -2 only the lowest group differs: 0x7E, or FE
    // with its continuation bit.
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
  // Map iteration order is not sorted, so an encoder that just followed it would hardly produce
  // equal bytes for fifty keys added in opposite orders.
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
  // The first case sends "id" with highlight_count 1 (10 01) and then 2 (10 02); one book with
  // count 2 must remain. In the second, the missing key and value decode to an empty key and a
  // default book.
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
    EXPECT_EQ(Canonical(got), Canonical(c.want)) << c.name;
  }

  BookState book;
  ASSERT_TRUE(DecodeRecord(Bytes({0x10, 0x01, 0x1A, 0x01, 'A', 0x1A, 0x01, 'B'}), "mem", book));
  EXPECT_EQ(Canonical(book), Canonical(last_value_wins));
}

TEST(RecordCodec, UndecodableBytesFailWithASelfExplanatoryErrorAndNothingOnStderr) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two break the framing: 0A 80 promises another length byte, 0A 05 five bytes where
  // one follows. In the next two the lengths add up, so only the text check can reject them. The
  // last fails at once: "n" is 0x6E, field 13 with wire type 6, which does not exist.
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
  // One capture spans the loop and the two decodes above, because the protobuf library can log bad
  // UTF-8 to stderr by itself; the returned error has to be the only report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(user_status);
  EXPECT_EQ(user_status.error().Text().rfind("/dir/user: not a valid bindle.UserState record", 0), 0u);
  ASSERT_FALSE(config_status);
  EXPECT_EQ(config_status.error().code(), ErrorCode::kCorruption);
}

// A string field as state.proto declares it.
struct StringField {
  std::string name;
};

// Walks the fields of an encoded message, handing each occurrence of field
// `number` to `each` (positioned at its value) and skipping the others.
bool ForEachField(std::string_view bytes, int number, const std::function<bool(pb::io::CodedInputStream&)>& each) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // ReadTag returns 0 both at the end and on a bad tag; ConsumedEntireMessage below tells the two
  // apart.
  while (const std::uint32_t tag = in.ReadTag()) {
    if (pb::internal::WireFormatLite::GetTagFieldNumber(tag) == number) {
      // `each` must consume exactly the value, because the next ReadTag starts where it stopped.
      if (!each(in)) return false;
    } else if (!pb::internal::WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  return in.ConsumedEntireMessage();
}

bool ReadBytes(pb::io::CodedInputStream& in, std::string& out) {
  std::uint32_t size = 0;
  return in.ReadVarint32(&size) && in.ReadString(&out, static_cast<int>(size));
}

// The string fields of every top-level message, keyed by the message's full
// name, from the descriptor set that protoc writes from state.proto at build
// time: the lite runtime carries no descriptors of its own. Field numbers of
// descriptor.proto: FileDescriptorSet.file 1; FileDescriptorProto.package 2,
// message_type 4; DescriptorProto.name 1, field 2; FieldDescriptorProto.name
// 1, type 5 (9 = string).
std::map<std::string, std::vector<StringField>> DeclaredStringFields() {
  // Nested messages are copied out as strings and walked again by ForEachField, one level per
  // call: set, file, message, field. Map entries are nested types, not top-level ones, so their
  // keys do not appear in the result.
  std::map<std::string, std::vector<StringField>> out;
  const std::string set = ReadFile(BINDLE_TEST_BINARY_DIR "/tests/state/state.desc");
  const bool parsed = ForEachField(set, 1, [&](pb::io::CodedInputStream& in) {
    std::string file;
    if (!ReadBytes(in, file)) return false;
    std::string package;
    std::vector<std::string> messages;
    // The package becomes part of the names built below, so it gets a pass of its own and need not
    // stand ahead of the messages in the file.
    bool ok = ForEachField(file, 2, [&](pb::io::CodedInputStream& f) { return ReadBytes(f, package); });
    ok = ok && ForEachField(file, 4, [&](pb::io::CodedInputStream& f) {
           return ReadBytes(f, messages.emplace_back());
         });
    for (const std::string& message : messages) {
      std::string name;
      std::vector<StringField> fields;
      ok = ok && ForEachField(message, 1, [&](pb::io::CodedInputStream& m) { return ReadBytes(m, name); });
      ok = ok && ForEachField(message, 2, [&](pb::io::CodedInputStream& m) {
             std::string field;
             if (!ReadBytes(m, field)) return false;
             StringField declared;
             std::uint32_t type = 0;
             const bool read =
                 ForEachField(field, 1, [&](pb::io::CodedInputStream& d) { return ReadBytes(d, declared.name); }) &&
                 ForEachField(field, 5, [&](pb::io::CodedInputStream& d) { return d.ReadVarint32(&type); });
             // The label is not looked at, so a repeated string such as authors counts as well; a
             // field without a type keeps 0 and is left out.
             if (type == 9) fields.push_back(declared);
             return read;
           });
      out[package + "." + name] = fields;
    }
    return ok;
  });
  // An unreadable file gives an empty string, which parses as a set without files, so this line
  // stays quiet then; the lookup in ExpectEveryStringFieldChecked fails instead.
  EXPECT_TRUE(parsed) << "state.desc is not a descriptor set";
  return out;
}

// Stores `value` in one string field of a record; a repeated field gets a
// valid element first, so the check must look past it.
template <class Record>
using Setters = std::map<std::string, std::function<void(Record&, const std::string&)>>;

// Keys must equal the field names in state.proto, as they are looked up by them. DeviceState has
// no table: its map key and the books inside it are tried by hand in the test further down.
const Setters<BookState> kBookSetters = {
    {"title", [](BookState& r, const std::string& v) { r.set_title(v); }},
    {"authors", [](BookState& r, const std::string& v) { r.add_authors("fine"), r.add_authors(v); }},
};
const Setters<UserState> kUserSetters = {
    {"access_token", [](UserState& r, const std::string& v) { r.set_access_token(v); }},
    {"refresh_token", [](UserState& r, const std::string& v) { r.set_refresh_token(v); }},
};
const Setters<DevConfig> kConfigSetters = {
    {"connect_url", [](DevConfig& r, const std::string& v) { r.set_connect_url(v); }},
    {"api_url", [](DevConfig& r, const std::string& v) { r.set_api_url(v); }},
};

// Sets every string field that state.proto declares for `Record` in turn to
// text that is not UTF-8 and expects the encoder to refuse it, so a string
// field added to the schema later cannot slip past the check: a field this
// table does not know fails the test until it gets a setter.
template <class Record>
void ExpectEveryStringFieldChecked(const std::map<std::string, std::vector<StringField>>& declared,
                                   const Setters<Record>& setters) {
  // GetTypeName gives the full name, such as "bindle.BookState", the form in which
  // DeclaredStringFields builds its keys.
  const std::string type = Record().GetTypeName();
  const auto found = declared.find(type);
  ASSERT_NE(found, declared.end()) << type << " is not in state.desc";
  // With an empty list the loop below would run zero times and the check would pass without
  // testing anything.
  ASSERT_FALSE(found->second.empty()) << type;
  for (const StringField& field : found->second) {
    const std::string full_name = type + "." + field.name;
    const auto setter = setters.find(field.name);
    if (setter == setters.end()) {
      ADD_FAILURE() << "string field " << full_name << " has no setter in this test";
      continue;
    }
    Record record;
    setter->second(record, kBadUtf8);
    ::testing::internal::CaptureStderr();
    Result<std::string> encoded = EncodeRecord(record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(encoded) << full_name;
    EXPECT_EQ(encoded.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(encoded.error().Text(), "encode " + type + ": string field " + full_name + " is not valid UTF-8");
  }
}

TEST(RecordCodec, EncodingRefusesTextThatIsNotUtf8InEveryStringField) {
  const std::map<std::string, std::vector<StringField>> declared = DeclaredStringFields();
  ExpectEveryStringFieldChecked(declared, kBookSetters);
  ExpectEveryStringFieldChecked(declared, kUserSetters);
  ExpectEveryStringFieldChecked(declared, kConfigSetters);

  DeviceState bad_key;
  (*bad_key.mutable_books())[kBadUtf8];
  DeviceState bad_book;
  (*bad_book.mutable_books())["id"].add_authors(kBadUtf8);
  // The prefix of the error names the record being encoded, the rest the type that owns the field:
  // a bad author inside a DeviceState is reported under BookState, a bad key under BooksEntry, the
  // entry type protoc makes for the `books` map.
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
  // The entry keeps its bytes, as its own unknown field already stood after the title, while the
  // top-level unknown field moves from the front to the end. A first round trip can thus change
  // the bytes but not the content.
  EXPECT_EQ(*encoded, Bytes({0x0A, 0x0B}) + entry + unknown);
}

}  // namespace
}  // namespace bindle::state
