#pragma once

#include "support/run_command.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// A phone on a USB cable, as tests present one: in a private network namespace, one end of a veth pair
// is the host's view of the phone's interface ("enphone0"), the other end is the phone's own side
// ("phoneside0"); a device tree of the test's own (a fake sysfs root) puts the host's end below a USB
// device of Apple's vendor whose product is "iPhone". Duplicate address detection is off in the
// namespace, so link-local addresses are usable as soon as the links are up.
namespace varnex::testing_support {

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// A fake device tree: `name` below a USB device with `vendor` (hex text) and `product`, or with no
// device at all when `vendor` is empty.
inline void presentInterface(const std::filesystem::path& root, const std::string& name,
                             const std::string& vendor, const std::string& product, int port) {
  const auto net = root / "class" / "net" / name;
  std::filesystem::create_directories(net);
  writeText(net / "type", "1");
  if (vendor.empty()) return;
  const auto device = root / "devices" / "pci0000:00" / "usb1" / ("1-" + std::to_string(port));
  const auto usbInterface = device / ("1-" + std::to_string(port) + ":1.2");
  std::filesystem::create_directories(usbInterface);
  writeText(usbInterface / "bInterfaceClass", "ff");
  writeText(device / "idVendor", vendor);
  writeText(device / "product", product);
  std::filesystem::create_symlink(usbInterface, net / "device");
}

// Enters a new network namespace (the whole test program from here on); false where that is not
// allowed. Call before any thread starts.
inline bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (runCommand({"ip", "link", "set", "lo", "up"}) != 0) return false;
  std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
  std::ofstream("/proc/sys/net/ipv6/conf/all/accept_dad") << "0\n";
  return true;
}

// Makes the veth pair `host`/`phone` and brings both up.
inline bool plugCable(const std::string& host, const std::string& phone) {
  return runCommand({"ip", "link", "add", host, "type", "veth", "peer", "name", phone}) == 0 &&
         runCommand({"ip", "link", "set", host, "up"}) == 0 &&
         runCommand({"ip", "link", "set", phone, "up"}) == 0;
}

inline bool setLink(const std::string& name, bool up) {
  return runCommand({"ip", "link", "set", name, up ? "up" : "down"}) == 0;
}

}  // namespace varnex::testing_support
