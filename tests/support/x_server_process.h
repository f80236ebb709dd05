#pragma once

#include "child_lifetime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace varnex::testing_support {

// A private X server process of a test: its pid and the display name it announced (":5").
struct XServerProcess {
  pid_t pid;
  std::string displayName;
};

// Stops an X server process started by launchXServer and reaps it.
inline void stopXServer(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Runs the X server `words` (program first, no shell) with -displayfd added, its standard streams on
// /dev/null, and waits until it writes its display number, which it does once it accepts connections:
// the server picks a free display number itself, so test processes running side by side never meet. A
// loaded machine can take several seconds to load a driver. None when it could not start or never became
// ready (then it is stopped).
inline std::optional<XServerProcess> launchXServer(std::vector<std::string> words) {
  int ends[2];
  if (pipe(ends) != 0) return std::nullopt;
  words.insert(words.end(), {"-displayfd", std::to_string(ends[1])});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    endWithTestProcess(parent);
    close(ends[0]);
    const int quiet = open("/dev/null", O_RDWR);
    if (quiet >= 0) {
      dup2(quiet, STDIN_FILENO);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  std::string number;
  pollfd fd{ends[0], POLLIN, 0};
  // The server writes its display number and a line feed once it accepts connections; on a loaded
  // machine that takes many seconds, so the bound is only a guard against a server that hangs.
  while (number.empty() || number.back() != '\n') {
    if (poll(&fd, 1, 60'000) <= 0) break;
    char c = 0;
    if (read(ends[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  close(ends[0]);
  if (number.size() < 2 || number.back() != '\n') {
    stopXServer(pid);
    return std::nullopt;
  }
  number.pop_back();
  return XServerProcess{pid, ":" + number};
}

}  // namespace varnex::testing_support
