#pragma once

#include "child_lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnex::testing_support {

// A private PulseAudio daemon for one test process: no configuration but ours (-n), the native protocol on
// a socket in a fresh temporary folder, and one null sink "speakers" (44.1 kHz, like most sound cards)
// standing in for the sound card. `PULSE_SERVER` in this process points at it, so our own clients and
// the pactl/paplay/parec children all talk to it.
class PulseServer {
 public:
  static std::unique_ptr<PulseServer> start() {
    char pattern[] = "/tmp/varnex-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return nullptr;
    std::unique_ptr<PulseServer> server(new PulseServer(pattern));
    const std::string socket = server->folder_ + "/native";
    std::vector<std::string> words{"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--log-target=stderr",
                                   "-L",
                                   "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                   "-L",
                                   "module-null-sink sink_name=speakers rate=44100 "
                                   "sink_properties=device.description=Speakers"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      endWithTestProcess(parent);
      setenv("HOME", server->folder_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", server->folder_.c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", server->folder_.c_str(), 1);
      setenv("PULSE_STATE_PATH", server->folder_.c_str(), 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      const int log = open((server->folder_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      execvp("pulseaudio", argv.data());
      _exit(127);
    }
    server->pid_ = pid;
    // Ready once the socket accepts a connection; a loaded machine may take a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server->accepts(socket)) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
        return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server->address_ = "unix:" + socket;
    setenv("PULSE_SERVER", server->address_.c_str(), 1);
    return server;
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("PULSE_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  [[nodiscard]] const std::string& folder() const { return folder_; }

  // Runs a shell-free command line of the Pulse tools against this server and returns its output.
  std::string run(const std::vector<std::string>& words) const {
    int ends[2];
    if (pipe(ends) != 0) return {};
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      endWithTestProcess(parent);
      close(ends[0]);
      dup2(ends[1], STDOUT_FILENO);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return output;
  }

  // Sink index by name, from "pactl list sinks short".
  [[nodiscard]] std::map<std::string, std::string> sinks() const {
    std::map<std::string, std::string> byName;
    for (const auto& [index, name] : firstTwoWords({"pactl", "list", "sinks", "short"})) byName[name] = index;
    return byName;
  }
  // The sink index each playing stream is on, in stream order, from "pactl list sink-inputs short".
  [[nodiscard]] std::vector<std::string> streamSinks() const {
    std::vector<std::string> result;
    for (const auto& [index, sink] : firstTwoWords({"pactl", "list", "sink-inputs", "short"}))
      result.push_back(sink);
    return result;
  }

 private:
  explicit PulseServer(std::string folder) : folder_(std::move(folder)) {}

  // The first two words of each line of a listing that has both.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> firstTwoWords(
      const std::vector<std::string>& listing) const {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(run(listing));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      if (!second.empty()) rows.emplace_back(std::move(first), std::move(second));
    }
    return rows;
  }

  static bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// A child process (paplay, parec, pacat) that the test ends with SIGTERM.
class ChildProcess {
 public:
  // stdout goes to `outputFile` when given, else nowhere.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& words,
                                             const std::string& outputFile = {}) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      endWithTestProcess(parent);
      const int out = outputFile.empty() ? open("/dev/null", O_WRONLY)
                                         : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, STDOUT_FILENO);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Writes a WAV file of a stereo 16-bit sine tone (amplitude 0.5) for paplay.
inline bool writeToneWav(const std::string& path, double frequency, int rate, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t dataBytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate) * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(
        16'000 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value));
  }
  return static_cast<bool>(out);
}

}  // namespace varnex::testing_support
