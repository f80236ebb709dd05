// Interface changes from the kernel's rtnetlink multicast groups for links and IPv6 addresses.
#include "platform/usb_network.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace varnex::platform {
namespace {

// Owns the netlink socket. A read notifier calls drain, which empties the socket and turns each
// burst of kernel messages into one queued change callback.
class RtnetlinkWatch final : public QObject, public NetworkChangeWatch {
 public:
  RtnetlinkWatch(int fd, std::function<void()> changed) : fd_(fd), changed_(std::move(changed)) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  }
  ~RtnetlinkWatch() override {
    // The notifier is deleted before the descriptor is closed, so it never watches a closed
    // descriptor.
    delete notifier_;
    ::close(fd_);
  }

 private:
  void drain() {
    std::array<char, 16384> buffer{};
    bool any = false;
    while (recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) any = true;
    // A wakeup that reads nothing, or one arriving while a rescan is already queued, adds no
    // callback.
    if (!any || pending_) return;
    // One rescan for a burst: the rest of the burst is read before it runs.
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<RtnetlinkWatch>(this)] {
          // The watch may be destroyed before the queued job runs, and the QPointer guard skips
          // the job then.
          if (!self) return;
          self->pending_ = false;
          if (self->changed_) self->changed_();
        },
        Qt::QueuedConnection);
  }

  int fd_;
  std::function<void()> changed_;
  QSocketNotifier* notifier_ = nullptr;
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<NetworkChangeWatch> watchNetworkChanges(std::function<void()> changed) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Link changes and IPv6 address changes wake the watch; IPv4 address changes alone do not.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_IFADDR;
  // On a failed bind the socket is closed and nullptr returned, as on a failed socket call.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<RtnetlinkWatch>(fd, std::move(changed));
}

}  // namespace varnex::platform
