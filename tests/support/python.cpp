/*
 * Spawns the interpreter directly, without a shell, so script and arguments need no quoting, and
 * blocks until it exits.
 */
#include "support/python.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bindle::support {

int RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/usr/bin/python3";
  std::string flag = "-c";
  std::string text = script;
  // argv needs writable char pointers, hence the copies; they must stay alive and unchanged until
  // posix_spawn has returned.
  std::vector<std::string> copies = args;
  argv.push_back(program.data());
  argv.push_back(flag.data());
  argv.push_back(text.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bindle::support
