#pragma once

#include "child_lifetime.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace varnex::testing_support {

// Forks a child process that runs `body`; the body sets something up and calls `hold()` while it has
// it, which tells the parent and leaves the child waiting there until a signal ends it. For checking
// what the program leaves behind when it is ended midway. The child's pid once it holds, -1 when the
// fork failed or the body returned without holding (the child is then reaped).
inline pid_t forkHolding(const std::function<void(const std::function<void()>& hold)>& body) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (child == 0) {
    endWithTestProcess(parent);
    close(ready[0]);
    body([&] {
      if (write(ready[1], "r", 1) != 1) _exit(4);
      for (;;) pause();
    });
    _exit(2);
  }
  close(ready[1]);
  char byte = 0;
  const bool held = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (held) return child;
  int status = 0;
  waitpid(child, &status, 0);
  return -1;
}

// Sends `signal` to `child` and reaps it; true when the signal is what ended it.
inline bool endsBySignal(pid_t child, int signal) {
  kill(child, signal);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

}  // namespace varnex::testing_support
