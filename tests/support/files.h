// Whole-file reads and writes and permission bits, for tests that look at
// what the code under test left on disk.
#pragma once

#include <string>

namespace bindle::support {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's bytes; a failure fails the running test.
void WriteFile(const std::string& path, const std::string& content);

// Permission bits of the entry itself (links are not followed), or -1 when
// there is none.
int ModeOf(const std::string& path);

}  // namespace bindle::support
