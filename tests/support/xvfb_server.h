#pragma once

#include "x_server_process.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace varnex::testing_support {

// A private X server for one test process.
class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size at 24-bit colour; `extraArguments` go on its command
  // line (for example {"-extension", "MIT-SHM"} to switch an extension off). None when it fails.
  static std::unique_ptr<XvfbServer> start(int width, int height,
                                           std::vector<std::string> extraArguments = {}) {
    std::vector<std::string> words{
        "Xvfb",      "-screen", "0",       std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",     "-noreset"};
    words.insert(words.end(), extraArguments.begin(), extraArguments.end());
    auto launched = launchXServer(std::move(words));
    if (!launched) return nullptr;
    return std::unique_ptr<XvfbServer>(new XvfbServer(*launched));
  }

  ~XvfbServer() { stopXServer(process_); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name to connect to (":5").
  [[nodiscard]] const std::string& displayName() const { return name_; }

 private:
  explicit XvfbServer(const XServerProcess& process) : process_(process), name_(process.displayName()) {}
  XServerProcess process_;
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
  if (!server) {
    std::fprintf(stderr, "The desktop this test process draws on did not start.\n");
    std::abort();
  }
  return *server;
}

}  // namespace varnex::testing_support
