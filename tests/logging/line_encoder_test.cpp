/*
 * Pins the exact bytes of a log line, first through the helpers that quote strings, shorten caller
 * paths and format times, then through EncodeLine on whole entries. The formatters take no zone
 * argument, so each test that prints a time calls SetZone first.
 */
#include "logging/line_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "logging/local_time.h"
#include "test_files.h"

namespace bindle::logging {
namespace {

using testing::FixedTime;
using testing::SetZone;

TEST(AppendQuotedTest, EscapesExactlyTheListedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0esc\x1b\x1f", 9), R"("nul\u0000esc\u001b\u001f")"},
      {"\x7f and space", "\"\x7f and space\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x96", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x96\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as is
      // Each byte that does not begin a well-formed sequence becomes \ufffd;
      // the bytes after it are judged on their own.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                          // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // AppendQuoted adds to the string it is given, so every case starts with an empty one.
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << ::testing::PrintToString(c.in);
  }
}

// The cut falls after the second slash from the end. With fewer than two slashes the path comes
// back whole, which is why "/main.cpp" keeps its leading slash.
TEST(CallerPathTest, KeepsLastDirectoryAndFileName) {
  EXPECT_EQ(CallerPath("/work/src/sync/service.cpp"), "sync/service.cpp");
  EXPECT_EQ(CallerPath("../src/web/web.cpp"), "web/web.cpp");
  EXPECT_EQ(CallerPath("web/web.cpp"), "web/web.cpp");
  EXPECT_EQ(CallerPath("main.cpp"), "main.cpp");
  EXPECT_EQ(CallerPath("/main.cpp"), "/main.cpp");
}

// POSIX zone strings count offsets west of UTC as positive, so "<+01>-1" is an hour ahead and
// 10:00 prints as 11:00, while "<-0530>5:30" is behind and prints 04:30. The backup layout carries
// local time but no zone suffix.
TEST(LocalTimeTest, ZoneSuffixAndBackupLayout) {
  SetZone("UTC0");
  EXPECT_EQ(FormatLineTime(FixedTime()), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(FormatBackupTime(FixedTime()), "2024-05-01T10-00-00.123");
  SetZone("<+01>-1");
  EXPECT_EQ(FormatLineTime(FixedTime()), "2024-05-01T11:00:00.123+0100");
  EXPECT_EQ(FormatBackupTime(FixedTime()), "2024-05-01T11-00-00.123");
  SetZone("<-0530>5:30");
  EXPECT_EQ(FormatLineTime(FixedTime()), "2024-05-01T04:30:00.123-0530");
}

TEST(LocalTimeTest, MillisecondsAreTruncatedAndMidnightIsHourZero) {
  SetZone("UTC0");
  using namespace std::chrono;
  const auto midnight = sys_days{year{2024} / January / 1};
  // Rounding 999999 microseconds would carry into the next second; truncating gives .999.
  EXPECT_EQ(FormatLineTime(midnight + microseconds{999999}), "2024-01-01T00:00:00.999Z");
  // Before the epoch the fraction still counts up from the whole second.
  EXPECT_EQ(FormatLineTime(sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                           milliseconds{250}),
            "1969-12-31T23:59:59.250Z");
}

// The five parts are time, level, logger name, caller and message. With no fields the line ends
// right after the message, without a trailing tab.
TEST(EncodeLineTest, NamedLoggerWithoutFieldsHasFiveParts) {
  SetZone("UTC0");
  const Entry entry{.time = FixedTime(),
                    .level = Level::kWarn,
                    .logger_name = "sync",
                    .file = "/x/src/sync/service.cpp",
                    .line = 42,
                    .message = "running sync",
                    .fields = {}};
  EXPECT_EQ(EncodeLine(entry), "2024-05-01T10:00:00.123Z\tWARN\tsync\tsync/service.cpp:42\trunning sync\n");
}

// An empty logger name drops its column together with the tab, rather than leaving an empty
// column. Quotes and backslashes are escaped inside the field values but written as they are in
// the message.
TEST(EncodeLineTest, FieldsInOrderAndMessageUnescaped) {
  SetZone("UTC0");
  const std::vector<Field> fields = {String("title", "A \"Tale\""), String("error", "boom")};
  const Entry entry{.time = FixedTime(),
                    .level = Level::kError,
                    .logger_name = "",
                    .file = "web/web.cpp",
                    .line = 7,
                    .message = "say \"no\" \\ here",
                    .fields = fields};
  EXPECT_EQ(EncodeLine(entry),
            "2024-05-01T10:00:00.123Z\tERROR\tweb/web.cpp:7\tsay \"no\" \\ here\t"
            "{\"title\": \"A \\\"Tale\\\"\", \"error\": \"boom\"}\n");
}

}  // namespace
}  // namespace bindle::logging
