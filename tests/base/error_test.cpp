/*
 * Checks how errors gain context as they pass up through callers, and how the result macros hand
 * them on. Parse(), Doubled() and Checked() form a chain of three calls, so a failure at the
 * bottom must cross both macros to reach the test.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace bindle {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Error(ErrorCode::kInvalidArgument, "bad number");
  return 7;
}

Result<int> Doubled(bool ok) {
  ASSIGN_OR_RETURN(int n, Parse(ok));
  return 2 * n;
}

Status Checked(bool ok) {
  // Takes a Result as well as a Status; on success the value is dropped.
  RETURN_IF_ERROR(Doubled(ok));
  return OkStatus();
}

TEST(ErrorTest, WrapReadsContextColonCauseAndKeepsCode) {
  Error inner = ErrnoError("open /x", ENOENT);
  Error outer = Error::Wrap("create state dir", Error::Wrap("mkdir", inner));
  EXPECT_EQ(outer.Text(), "create state dir: mkdir: open /x: No such file or directory");
  // message() is the outermost context alone, while Text() joins the whole chain.
  EXPECT_EQ(outer.message(), "create state dir");
  EXPECT_EQ(outer.code(), ErrorCode::kNotFound);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->Text(), "open /x: No such file or directory");
}

TEST(ErrorTest, MacrosPropagateErrorsAndValues) {
  ASSERT_TRUE(Doubled(true));
  EXPECT_EQ(*Doubled(true), 14);
  Status failed = Checked(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(failed.error().Text(), "bad number");
  EXPECT_TRUE(Checked(true));
}

}  // namespace
}  // namespace bindle
