// The Avahi advertiser against a real avahi-daemon: the test program enters private network and mount
// namespaces (so the daemon's pid file and the system bus are its own), makes a veth pair, starts a
// D-Bus daemon and avahi-daemon there, and reads the advertisement back with avahi-browse. Skipped
// where namespaces cannot be made or the daemons are not installed.
#include "platform/service_advertiser.h"

#include "support/child_lifetime.h"
#include "support/phone_link.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace varnex::platform {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Starts a program (no shell) in the background; its pid, or -1.
pid_t spawn(std::vector<std::string> argv) {
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  endWithTestProcess(parent);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Runs `command` and returns what it printed (no shell: the arguments are fixed here).
std::string output(std::vector<std::string> argv) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    endWithTestProcess(parent);
    dup2(ends[1], 1);
    close(ends[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(ends[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = read(ends[0], buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), std::size_t(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

struct Daemons {
  fs::path dir;
  pid_t bus = -1, avahi = -1;
  bool ready = false;
  std::string why;

  Daemons() {
    if (!fs::exists("/usr/sbin/avahi-daemon") || !fs::exists("/usr/bin/avahi-browse")) {
      why = "avahi-daemon or avahi-browse is not installed";
      return;
    }
    if (!enterPrivateNetwork() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = "no private network or mount namespace here";
      return;
    }
    fs::create_directories("/run/avahi-daemon");
    if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) != 0 ||
        !plugCable("enphone0", "phoneside0") || !plugCable("enwired0", "wiredside0")) {
      why = "the namespace could not be set up";
      return;
    }
    dir = fs::temp_directory_path() / ("varnex-avahi-" + std::to_string(getpid()));
    fs::create_directories(dir);
    writeText(dir / "bus.conf",
              R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)" +
                  (dir / "bus").string() + R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>)");
    writeText(
        dir / "avahi.conf",
        "[server]\nuse-ipv4=no\nuse-ipv6=yes\nallow-interfaces=enphone0,phoneside0,enwired0,wiredside0\n"
        "enable-dbus=yes\n[publish]\npublish-addresses=no\npublish-hinfo=no\n"
        "publish-workstation=no\n");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
    bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
    // The Avahi daemon gives up at once when the bus is not there yet: start it once the bus listens
    // (bounded by a minute of real time, a guard for a loaded machine).
    for (int attempt = 0; attempt < 6000 && bus > 0 && !fs::exists(dir / "bus"); ++attempt)
      poll(nullptr, 0, 10);
    avahi = spawn({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f",
                   (dir / "avahi.conf").string()});
    ready = bus > 0 && avahi > 0;
  }
  ~Daemons() {
    for (pid_t pid : {avahi, bus})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// Made before main, while the program has one thread.
Daemons& daemons() {
  static Daemons instance;
  return instance;
}
const bool gStarted = daemons().ready;

// The services avahi-browse resolves now, as "interface;name;type" lines.
std::set<std::string> browse() {
  std::set<std::string> seen;
  const auto text = output({"avahi-browse", "-pt", "_varnex-display._tcp"});
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // "+;<interface>;IPv6;<name>;<type>;local"
    std::vector<std::string> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const auto next = line.find(';', at);
      fields.push_back(line.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    if (fields.size() >= 5 && fields[0] == "+") seen.insert(fields[1] + ";" + fields[3] + ";" + fields[4]);
  }
  return seen;
}

// A short real-time wait while a daemon starts (a condition is polled around it, with a bound).
void readableWait() { poll(nullptr, 0, 10); }

// Browses until `done` holds, for at most 30 s of real time (the daemon probes and announces first).
bool browseUntil(const std::function<bool(const std::set<std::string>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until)
    if (done(browse())) return true;
  return false;
}

TEST(AvahiAdvertiser, AdvertisesOnTheOneInterfaceAndWithdrawsOnDestruction) {
  if (!gStarted) GTEST_SKIP() << daemons().why;
  const std::string entry = "enphone0;7c9e6679-7425-40de-944b-e07fc1f90ae7;_varnex-display._tcp";
  // What the phone's side of the link hears of it.
  const std::string heard = "phoneside0;7c9e6679-7425-40de-944b-e07fc1f90ae7;_varnex-display._tcp";
  // The bus must be listening before the client connects; the Avahi daemon itself may come later.
  bool listening = false;
  for (int attempt = 0; attempt < 500 && !listening; ++attempt) {
    listening = fs::exists(daemons().dir / "bus");
    if (!listening) readableWait();
  }
  ASSERT_TRUE(listening) << "the D-Bus daemon did not start";
  auto advertiser = createServiceAdvertiser();
  ASSERT_NE(advertiser, nullptr);
  // The daemon may still be starting: the advertiser waits for it and publishes once it runs.
  auto ad = advertiser->advertise("7c9e6679-7425-40de-944b-e07fc1f90ae7", "_varnex-display._tcp",
                                  if_nametoindex("enphone0"), 49152);
  ASSERT_NE(ad, nullptr);
  std::set<std::string> last;
  ASSERT_TRUE(browseUntil([&](const auto& seen) {
    last = seen;
    return seen.contains(entry) && seen.contains(heard);
  })) << "never advertised; avahi-browse said: "
      << output({"avahi-browse", "-apt"});
  EXPECT_EQ(last, (std::set<std::string>{entry, heard})) << "advertised on another link too";
  ad.reset();
  EXPECT_TRUE(browseUntil([&](const auto& seen) { return seen.empty(); })) << "never withdrawn";
}

// A program that starts before the system bus (here: the bus's socket is out of its path at first) is
// refused its first advertisement and publishes the next one, once the bus is there.
TEST(AvahiAdvertiser, TriesTheSystemBusAgainAtTheNextAdvertisement) {
  if (!gStarted) GTEST_SKIP() << daemons().why;
  const fs::path socket = daemons().dir / "bus";
  const fs::path hidden = daemons().dir / "bus.hidden";
  bool listening = false;
  for (int attempt = 0; attempt < 500 && !listening; ++attempt) {
    listening = fs::exists(socket);
    if (!listening) readableWait();
  }
  ASSERT_TRUE(listening) << "the D-Bus daemon did not start";
  // The Avahi daemon must hold its bus connection before the socket goes out of the path, or it exits.
  bool avahiOnBus = false;
  for (int attempt = 0; attempt < 600 && !avahiOnBus; ++attempt) {
    avahiOnBus = output({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.Avahi"})
                     .find("boolean true") != std::string::npos;
    if (!avahiOnBus) readableWait();
  }
  ASSERT_TRUE(avahiOnBus) << "the Avahi daemon did not reach the bus";
  fs::rename(socket, hidden);
  auto advertiser = createServiceAdvertiser();
  ASSERT_NE(advertiser, nullptr);
  const std::string name = "0b4f5a8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(advertiser->advertise(name, "_varnex-display._tcp", if_nametoindex("enphone0"), 49153), nullptr)
      << "no bus: nothing can be advertised";
  fs::rename(hidden, socket);
  auto ad = advertiser->advertise(name, "_varnex-display._tcp", if_nametoindex("enphone0"), 49153);
  ASSERT_NE(ad, nullptr);
  EXPECT_TRUE(browseUntil([&](const auto& seen) {
    return seen.contains("enphone0;" + name + ";_varnex-display._tcp");
  })) << "never advertised; avahi-browse said: "
      << output({"avahi-browse", "-apt"});
}

}  // namespace
}  // namespace varnex::platform
