#include "web/block_emitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindle::web {
namespace {

TEST(BlockEmitterTest, PassesEveryByteOnInOrderInBlocksOfAtMostTheSize) {
  std::vector<std::string> writes;
  BlockEmitter out([&](const char* data, std::size_t size) {
    writes.emplace_back(data, size);
    return true;
  }, 8);
  out.Emit("abc");
  out.Emit('d');
  out.Emit(std::string("efgh"));  // fills the block exactly
  out.Emit("ij", 2);              // does not fit: the block goes first
  out.Emit("0123456789");         // larger than a block: passed on whole
  out.Emit("k");
  EXPECT_TRUE(out.Flush());
  EXPECT_TRUE(out.Flush());  // nothing left: no empty write
  EXPECT_EQ(writes, (std::vector<std::string>{"abcdefgh", "ij", "0123456789", "k"}));
}

TEST(BlockEmitterTest, DropsEverythingAfterAFailedWrite) {
  int calls = 0;
  BlockEmitter out([&](const char*, std::size_t) {
    ++calls;
    return false;
  }, 4);
  out.Emit("abcd");
  out.Emit("efgh");  // the first block fails here
  out.Emit("0123456789");
  EXPECT_FALSE(out.Flush());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace bindle::web
