#pragma once

#include "child_lifetime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace varnex::testing_support {

// A private X server process of a test: its pid, its display number and the lock that reserves it.
struct XServerProcess {
  pid_t pid = -1;
  int display = -1;
  [[nodiscard]] std::string displayName() const { return ":" + std::to_string(display); }
};

namespace detail {

// The X lock file of display `display`, in the folder every X server and client on the machine shares.
inline std::string displayLockPath(int display) { return "/tmp/.X" + std::to_string(display) + "-lock"; }

// Reserves display `display` for this process with the X servers' own lock file (the holder's pid,
// ten columns and a line feed), made exclusively. A lock whose holder has ended is taken away, but the
// number is not tried again: another process may be taking it away at the same moment.
//
// An X server started with -displayfd takes no lock and picks the lowest number whose socket is free in
// its own network namespace, so a test inside a private network (the cable and browser roads) and one
// outside picked the same number side by side. The two then compiled their keymaps into the same file
// (/var/lib/xkb/server-<number>.xkm), each deleting the other's, and one failed to start ("Failed to
// activate virtual core keyboard"). The lock is in the file system, which both namespaces share.
inline bool reserveDisplay(int display) {
  const std::string path = displayLockPath(display);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (file >= 0) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(file, text, static_cast<std::size_t>(length)) == length;
    ::close(file);
    if (!written) ::unlink(path.c_str());
    return written;
  }
  if (errno != EEXIST) return false;
  char text[16] = {};
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (holder < 0) return false;
  const ssize_t n = ::read(holder, text, sizeof text - 1);
  ::close(holder);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(path.c_str());
  return false;
}

inline void releaseDisplay(int display) { ::unlink(displayLockPath(display).c_str()); }

// What the server wrote to its standard error, read back from the start of `file`.
inline std::string serverMessages(int file) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

inline void stopAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

struct Attempt {
  bool ready = false;
  pid_t pid = -1;
  bool exitedEarly = false;  // it ended by itself before it was ready
  std::string messages;
};

// One start of the server `words` on display `display`, waiting until it says it accepts connections;
// what it wrote to standard error in `messages` when it did not.
inline Attempt launchOnce(std::vector<std::string> words, int display) {
  Attempt attempt;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    attempt.messages = "no pipe";
    return attempt;
  }
  // Only the server's copy of the write end stays open across exec.
  const int displayWrite = fcntl(ends[1], F_DUPFD, 3);
  close(ends[1]);
  // The server's messages go to an unnamed file rather than a pipe: nobody reads them while it runs,
  // and a full pipe would stop it.
  const int messages = ::memfd_create("x-server-messages", MFD_CLOEXEC);
  words.insert(words.begin() + 1, ":" + std::to_string(display));
  words.insert(words.end(), {"-displayfd", std::to_string(displayWrite)});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = displayWrite < 0 ? -1 : fork();
  if (pid == 0) {
    endWithTestProcess(parent);
    const int quiet = open("/dev/null", O_RDWR);
    if (quiet >= 0) {
      dup2(quiet, STDIN_FILENO);
      dup2(quiet, STDOUT_FILENO);
    }
    dup2(messages >= 0 ? messages : quiet, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (displayWrite >= 0) close(displayWrite);
  if (pid < 0) {
    close(ends[0]);
    if (messages >= 0) close(messages);
    attempt.messages = "could not start it";
    return attempt;
  }
  // The server writes its display number and a line feed once it accepts connections; on a loaded
  // machine that takes many seconds, so the bound is only a guard against a server that hangs. The
  // write end is closed here, so a server that ends before it is ready ends the read at once.
  std::string number;
  bool closed = false;
  pollfd fd{ends[0], POLLIN, 0};
  while (number.empty() || number.back() != '\n') {
    if (poll(&fd, 1, 60'000) <= 0) break;
    char c = 0;
    if (read(ends[0], &c, 1) != 1) {
      closed = true;
      break;
    }
    number.push_back(c);
  }
  close(ends[0]);
  attempt.ready = number == std::to_string(display) + "\n";
  if (attempt.ready) {
    attempt.pid = pid;
  } else {
    attempt.exitedEarly = closed;
    stopAndReap(pid);
  }
  if (messages >= 0) {
    if (!attempt.ready) attempt.messages = serverMessages(messages);
    close(messages);
  }
  return attempt;
}

}  // namespace detail

// Stops an X server process started by launchXServer, reaps it and gives its display number back.
inline void stopXServer(const XServerProcess& server) {
  detail::stopAndReap(server.pid);
  detail::releaseDisplay(server.display);
}

// Runs the X server `words` (program first, no shell) on a display number reserved with an X lock file,
// standard input and output on /dev/null, and waits until it says through -displayfd that it accepts
// connections. A loaded machine can take several seconds to load a driver. The numbers tried start at
// one of this process's own, so test processes side by side seldom try the same; a number taken, or a
// server that ends by itself before it is ready, moves on to the next number at once, a bounded number of
// times. When none starts, what each attempt said goes to standard error, so the failing test shows
// why, and the result is none.
inline std::optional<XServerProcess> launchXServer(std::vector<std::string> words) {
  constexpr int kFirstDisplay = 1000;
  constexpr int kDisplays = 8000;
  constexpr int kNumbersTried = 64;
  constexpr int kStarts = 4;
  const int first = static_cast<int>(::getpid() % (kDisplays / 8)) * 8;
  std::string said;
  int starts = 0;
  for (int k = 0; k < kNumbersTried && starts < kStarts; ++k) {
    const int display = kFirstDisplay + (first + k) % kDisplays;
    if (!detail::reserveDisplay(display)) continue;
    ++starts;
    auto tried = detail::launchOnce(words, display);
    if (tried.ready) return XServerProcess{tried.pid, display};
    detail::releaseDisplay(display);
    said += "--- " + words.front() + " on :" + std::to_string(display) +
            (tried.exitedEarly ? " ended before it was ready:\n" : " never became ready:\n") +
            tried.messages + "\n";
    if (!tried.exitedEarly) break;
  }
  std::fprintf(stderr, "The test's X server did not start.\n%s",
               said.empty() ? "no display number was free\n" : said.c_str());
  return std::nullopt;
}

}  // namespace varnex::testing_support
