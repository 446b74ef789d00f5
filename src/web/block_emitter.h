// Gathers a template expansion's many small pieces into blocks and hands
// each full block on, so that a page can be sent while it is written
// without ever holding all of it.
#pragma once

#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_emitter.h>

#include <cstddef>
#include <functional>
#include <string>

namespace bindle::web {

class BlockEmitter final : public ctemplate::ExpandEmitter {
 public:
  // Takes one block; false when it could not be sent.
  using Write = std::function<bool(const char* data, std::size_t size)>;

  explicit BlockEmitter(Write write, std::size_t block_bytes = 32 * 1024);

  void Emit(char c) override;
  void Emit(const std::string& s) override;
  void Emit(const char* s) override;
  void Emit(const char* s, std::size_t size) override;

  // Hands on what is gathered. False once any write has failed; after a
  // failed write everything else is dropped.
  bool Flush();

 private:
  const Write write_;
  const std::size_t block_bytes_;
  std::string block_;
  bool failed_ = false;
};

}  // namespace bindle::web
