#pragma once

#include "child_lifetime.h"
#include "x_server_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::testing_support {

// Runs a program with arguments (no shell) and returns what it wrote to standard output, or none when
// it could not start or exited with a failure. For independent X clients such as xrandr.
inline std::optional<std::string> runProgram(const std::vector<std::string>& words,
                                             const std::string& x11Display = {}) {
  int ends[2];
  if (pipe(ends) != 0) return std::nullopt;
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    endWithTestProcess(parent);
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    if (!x11Display.empty()) setenv("DISPLAY", x11Display.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A private Xorg server on the dummy video driver, for tests that need several outputs, outputs that
// take new modes, and room to grow the screen (Xvfb has one fixed output). It runs with its own
// configuration file, log and empty configuration folder in a temporary directory, never touching the
// machine's own X configuration.
//
// The driver offers DUMMY0 (enabled at start, 1024x768) and DUMMY1 to DUMMY15 (disconnected until a mode
// is added). XShm capture and XTest work on it as on Xvfb.
class XorgDummyServer {
 public:
  // True when the Xorg binary and the dummy driver are installed.
  static bool available() {
    return std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") &&
           (std::filesystem::exists("/usr/lib/xorg/Xorg") || std::filesystem::exists("/usr/bin/Xorg"));
  }

  // Starts the server with a virtual screen of up to `maxWidth` x `maxHeight` pixels. None on failure.
  static std::unique_ptr<XorgDummyServer> start(int maxWidth = 8192, int maxHeight = 4096) {
    char pattern[] = "/tmp/varnex-xorg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return nullptr;
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directory(folder / "conf.d");
    {
      std::ofstream config(folder / "xorg.conf");
      config << "Section \"ServerFlags\"\n"
                "  Option \"AutoAddDevices\" \"false\"\n"
                "  Option \"AutoAddGPU\" \"false\"\n"
                "  Option \"DontVTSwitch\" \"true\"\n"
                "EndSection\n"
                "Section \"Device\"\n"
                "  Identifier \"dummy\"\n"
                "  Driver \"dummy\"\n"
                "  VideoRam 256000\n"
                "EndSection\n"
                "Section \"Screen\"\n"
                "  Identifier \"screen\"\n"
                "  Device \"dummy\"\n"
                "  DefaultDepth 24\n"
                "  SubSection \"Display\"\n"
                "    Depth 24\n"
                "    Virtual "
             << maxWidth << ' ' << maxHeight
             << "\n"
                "  EndSubSection\n"
                "EndSection\n";
    }
    auto launched = launchXServer({"Xorg", "-config", (folder / "xorg.conf").string(), "-configdir",
                                   (folder / "conf.d").string(), "-logfile", (folder / "Xorg.log").string(),
                                   "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts"});
    if (!launched) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return nullptr;
    }
    return std::unique_ptr<XorgDummyServer>(new XorgDummyServer(*launched, folder));
  }

  ~XorgDummyServer() {
    stopXServer(process_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  XorgDummyServer(const XorgDummyServer&) = delete;
  XorgDummyServer& operator=(const XorgDummyServer&) = delete;

  [[nodiscard]] const std::string& displayName() const { return name_; }

  // Runs xrandr against this server with the given arguments; its output, or none when it failed.
  [[nodiscard]] std::optional<std::string> xrandr(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "xrandr");
    return runProgram(arguments, name_);
  }

  // Gives DUMMYn a mode of the given size at 60 Hz and enables it at (x, y), through xrandr. The mode is
  // named "<width>x<height>_test" so tests can tell it from the driver's own modes.
  [[nodiscard]] bool enableOutput(int n, int width, int height, int x, int y) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height) + "_test";
    const std::string output = "DUMMY" + std::to_string(n);
    if (!modes_.contains(mode)) {
      const double megahertz = 60.0 * (width + 3) * (height + 3) / 1e6;
      if (!xrandr({"--newmode", mode, std::to_string(megahertz), std::to_string(width),
                   std::to_string(width + 1), std::to_string(width + 2), std::to_string(width + 3),
                   std::to_string(height), std::to_string(height + 1), std::to_string(height + 2),
                   std::to_string(height + 3)})) {
        return false;
      }
      modes_.insert(mode);
    }
    if (!xrandr({"--addmode", output, mode})) return false;
    if (!xrandr({"--output", output, "--mode", mode, "--pos", std::to_string(x) + "x" + std::to_string(y)}))
      return false;
    // The driver reports the output connected only from its next poll; a plain query polls, so clients
    // that read the current state (without polling) see it connected from now on.
    return xrandr({}).has_value();
  }

 private:
  XorgDummyServer(const XServerProcess& process, std::filesystem::path folder)
      : process_(process), folder_(std::move(folder)), name_(process.displayName()) {}
  XServerProcess process_;
  std::filesystem::path folder_;
  std::string name_;
  std::set<std::string> modes_;
};

// The one dummy-driver X server of a test process whose Qt application draws there, started on the
// first call with DISPLAY and Qt's xcb platform set for the application made after it; `prepare` (of
// the first call) sets its outputs up before. None when Xorg or its dummy driver is missing, or the
// server did not start or could not be prepared.
inline XorgDummyServer* programDummyDesktop(const std::function<bool(XorgDummyServer&)>& prepare = {}) {
  static const std::unique_ptr<XorgDummyServer> server = [&]() -> std::unique_ptr<XorgDummyServer> {
    if (!XorgDummyServer::available()) return nullptr;
    auto started = XorgDummyServer::start();
    if (!started || (prepare && !prepare(*started))) return nullptr;
    ::setenv("DISPLAY", started->displayName().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return started;
  }();
  return server.get();
}

}  // namespace varnex::testing_support
