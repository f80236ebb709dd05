#pragma once

#include "child_lifetime.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace varnex::testing_support {

// Runs one command (no shell); its exit status, or -1 when it could not run.
inline int runCommand(std::vector<std::string> argv) {
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    endWithTestProcess(parent);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace varnex::testing_support
