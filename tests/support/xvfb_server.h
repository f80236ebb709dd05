#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace varnex::testing_support {

// A private X server for one test process. Xvfb picks a free display number itself (-displayfd), so
// test processes running side by side never meet.
class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size at 24-bit colour; `extraArguments` go on its command
  // line (for example {"-extension", "MIT-SHM"} to switch an extension off). None when it fails.
  static std::unique_ptr<XvfbServer> start(int width, int height,
                                           std::vector<std::string> extraArguments = {}) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    std::vector<std::string> words{
        "Xvfb",      "-displayfd", std::to_string(ends[1]),
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    words.insert(words.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      close(ends[0]);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(ends[1]);
    std::unique_ptr<XvfbServer> server(new XvfbServer(pid));
    std::string number;
    pollfd fd{ends[0], POLLIN, 0};
    // The server writes its display number and a line feed once it accepts connections.
    while (number.empty() || number.back() != '\n') {
      if (poll(&fd, 1, 10'000) <= 0) break;
      char c = 0;
      if (read(ends[0], &c, 1) != 1) break;
      number.push_back(c);
    }
    close(ends[0]);
    if (number.size() < 2 || number.back() != '\n') return nullptr;
    number.pop_back();
    server->name_ = ":" + number;
    return server;
  }

  ~XvfbServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name to connect to (":5").
  [[nodiscard]] const std::string& displayName() const { return name_; }

 private:
  explicit XvfbServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string name_;
};

// The one X server of a test process whose Qt application draws there, started on the first call (its
// size wins) with DISPLAY and Qt's xcb platform set for the application made after it. A test process
// without its desktop cannot go on.
inline const XvfbServer& programDesktop(int width, int height) {
  static const std::unique_ptr<XvfbServer> server = [&] {
    auto started = XvfbServer::start(width, height);
    if (started) {
      ::setenv("DISPLAY", started->displayName().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    return started;
  }();
  if (!server) std::abort();
  return *server;
}

}  // namespace varnex::testing_support
