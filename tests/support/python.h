// Runs a Python script in a process of its own, as another program on the
// device would touch the same files: a forked child would share this
// process's SQLite state and file locks.
#pragma once

#include <string>
#include <vector>

namespace bindle::support {

// Runs `script` with Debian's python3 and `args` as sys.argv[1:]; its exit
// status, or -1 when it could not run or died by a signal.
int RunPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace bindle::support
