/*
 * The Emit overloads all end in the pointer-and-size one, which fills one reused buffer; the last
 * partial block goes out only when the caller calls Flush.
 */
#include "web/block_emitter.h"

#include <utility>

namespace bindle::web {

BlockEmitter::BlockEmitter(Write write, std::size_t block_bytes)
    : write_(std::move(write)), block_bytes_(block_bytes) {
  block_.reserve(block_bytes_);
}

void BlockEmitter::Emit(char c) { Emit(&c, 1); }

void BlockEmitter::Emit(const std::string& s) { Emit(s.data(), s.size()); }

void BlockEmitter::Emit(const char* s) { Emit(s, std::strlen(s)); }

void BlockEmitter::Emit(const char* s, std::size_t size) {
  if (failed_) return;
  // With 10-byte blocks and 8 gathered, 2 more bytes still fit; 3 send the 8 first, which keeps
  // the output in order.
  if (block_.size() + size > block_bytes_) {
    if (!Flush()) return;
    // A piece as large as a block goes on as it is.
    if (size >= block_bytes_) {
      failed_ = !write_(s, size);
      return;
    }
  }
  block_.append(s, size);
}

bool BlockEmitter::Flush() {
  if (!failed_ && !block_.empty()) failed_ = !write_(block_.data(), block_.size());
  block_.clear();
  return !failed_;
}

}  // namespace bindle::web
