/*
 * Tracks the machine's link-local interfaces and, for each wired one that passes a probe, opens a
 * TCP listener on its link-local address, advertises it and hands accepted connections to
 * onConnection. update compares the new interface map with the previous one: it removes interfaces
 * that vanished or changed and probes any name that has neither a probe nor a listener. A probe's
 * outcome is handled on a later event-loop turn, where success on wired Ethernet starts a
 * listener. Probes and listeners are shared pointers keyed by name, and queued callbacks hold weak
 * pointers, so erasing an entry cancels what is pending for it.
 */
#include "usb/usb_interface_watcher.h"

#include "session/usb_display_invitation.h"
#include "usb/descriptor.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varnex::usb {
namespace {

// The discard port: the probe sends nothing, so nothing ever reaches it.
constexpr std::uint16_t kProbePort = 9;

}  // namespace

struct USBInterfaceWatcher::Probe {
  int fd = -1;
  platform::LinkLocalEndpoint endpoint;
  // Erasing the probe from probes_ runs this destructor, which closes the socket.
  ~Probe() { closeDescriptor(fd); }
};

struct USBInterfaceWatcher::Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::unique_ptr<QSocketNotifier> readable;
  std::unique_ptr<QSocketNotifier> failed;
  std::unique_ptr<platform::ServiceAdvertisement> advertisement;
  // The notifiers go before the descriptor is closed, so they never watch a closed fd.
  ~Listener() {
    readable.reset();
    failed.reset();
    advertisement.reset();
    closeDescriptor(fd);
  }
};

USBInterfaceWatcher::USBInterfaceWatcher(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {}

USBInterfaceWatcher::~USBInterfaceWatcher() = default;

void USBInterfaceWatcher::update(bool enabled) {
  // When the watcher is disabled or has no endpoint source, the map is empty, which removes every
  // interface.
  auto current = enabled && deps_.linkLocalEndpoints ? deps_.linkLocalEndpoints()
                                                     : std::map<std::string, platform::LinkLocalEndpoint>{};
  for (const auto& [name, old] : interfaces_) {
    const auto now = current.find(name);
    // An interface whose endpoint changed is removed here and probed again below as a new one.
    if (now == current.end() || now->second != old) removeInterface(name);
  }
  interfaces_ = current;
  // A failed probe leaves neither entry, so each update retries it while the interface remains.
  for (const auto& [name, endpoint] : interfaces_)
    if (!probes_.contains(name) && !listeners_.contains(name)) startProbe(name, endpoint);
}

void USBInterfaceWatcher::removeInterface(const std::string& name) {
  probes_.erase(name);     // closing the socket cancels the probe
  listeners_.erase(name);  // and the listener, with its advertisement
}

std::set<std::string> USBInterfaceWatcher::probing() const {
  std::set<std::string> names;
  for (const auto& [name, probe] : probes_) names.insert(name);
  return names;
}

std::set<std::string> USBInterfaceWatcher::listening() const {
  std::set<std::string> names;
  for (const auto& [name, listener] : listeners_) names.insert(name);
  return names;
}

std::optional<std::uint16_t> USBInterfaceWatcher::listenerPort(const std::string& interfaceName) const {
  const auto found = listeners_.find(interfaceName);
  if (found == listeners_.end()) return std::nullopt;
  return found->second->port;
}

void USBInterfaceWatcher::startProbe(const std::string& name, const platform::LinkLocalEndpoint& endpoint) {
  // The all-nodes multicast address scoped to the interface; a name that does not make a scope gets no
  // probe.
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(kProbePort);
  target.sin6_scope_id = endpoint.scope;
  if (endpoint.scope == 0 || inet_pton(AF_INET6, "ff02::1", &target.sin6_addr) != 1) return;
  auto probe = std::make_shared<Probe>();
  probe->endpoint = endpoint;
  probe->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The entry is stored even when socket() failed; ready is then false, and the queued handler
  // simply removes it.
  probes_[name] = probe;
  // A UDP connection is made (or refused) at once; its state is handled later, as a reported change.
  const bool ready =
      probe->fd >= 0 && ::connect(probe->fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  // The queued call runs on a later event-loop turn, never inside update. QPointer skips it if the
  // watcher is gone; the weak pointer skips it if the probe was removed.
  QMetaObject::invokeMethod(
      this,
      [self = QPointer<USBInterfaceWatcher>(this), weak = std::weak_ptr<Probe>(probe), name, ready] {
        if (self) self->probeStateChanged(weak, name, ready);
      },
      Qt::QueuedConnection);
}

void USBInterfaceWatcher::probeStateChanged(std::weak_ptr<Probe> weak, std::string name, bool ready) {
  const auto probe = weak.lock();
  const auto found = probes_.find(name);
  // A different stored pointer means a newer probe for the same name now owns the entry.
  if (!probe || found == probes_.end() || found->second != probe) return;
  const auto endpoint = probe->endpoint;
  probes_.erase(found);  // removed and cancelled, ready or not
  if (ready && deps_.isWiredEthernet && deps_.isWiredEthernet(name)) startListener(name, endpoint);
}

void USBInterfaceWatcher::startListener(const std::string& name,
                                        const platform::LinkLocalEndpoint& endpoint) {
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_scope_id = endpoint.scope;
  // An optional "%scope" suffix is cut off because inet_pton rejects it; sin6_scope_id carries the
  // scope instead.
  const std::string bare = endpoint.address.substr(0, endpoint.address.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &local.sin6_addr) != 1) return;
  auto listener = std::make_shared<Listener>();
  listener->fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // On this or a later early return the listener is not stored, so its destructor closes the
  // socket and the next update probes again.
  if (listener->fd < 0) return;
  const int on = 1;
  // With IPV6_V6ONLY set, the socket accepts IPv6 only and never takes IPv4-mapped connections.
  setsockopt(listener->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Bound to the interface's own link-local address (its scope pins the interface): nothing else on the
  // machine reaches it.
  if (bind(listener->fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener->fd, 4) != 0)
    return;
  // The port was left at 0 for bind, so the kernel chose it; getsockname reads it back for the
  // advertisement.
  sockaddr_in6 bound{};
  socklen_t length = sizeof bound;
  if (getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return;
  listener->port = ntohs(bound.sin6_port);
  if (deps_.advertiser)
    listener->advertisement =
        deps_.advertiser->advertise(deps_.hostID, std::string(session::USBDisplayInvitation::kServiceType),
                                    endpoint.scope, listener->port);
  std::weak_ptr<Listener> weak = listener;
  // The notifiers hold a weak pointer and use this as their context, so a removed listener or a
  // destroyed watcher ends their callbacks.
  listener->readable = std::make_unique<QSocketNotifier>(listener->fd, QSocketNotifier::Read);
  connect(listener->readable.get(), &QSocketNotifier::activated, this,
          [this, weak, name] { listenerAccepted(weak, name); });
  listener->failed = std::make_unique<QSocketNotifier>(listener->fd, QSocketNotifier::Exception);
  connect(listener->failed.get(), &QSocketNotifier::activated, this,
          [this, weak, name] { listenerFailed(weak, name); });
  listeners_[name] = std::move(listener);
}

void USBInterfaceWatcher::listenerAccepted(std::weak_ptr<Listener> weak, std::string name) {
  const auto listener = weak.lock();
  if (!listener) return;
  for (;;) {
    // The socket is non-blocking, so accepting repeats until the backlog is empty. These errors
    // end the round without harm, and any other error removes the listener.
    int connection = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        listenerFailed(weak, name);
      return;
    }
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto found = listeners_.find(name);
    // A connection arriving after its listener was replaced, or while no handler is set, is closed
    // at once.
    if (found == listeners_.end() || found->second != listener || !onConnection) {
      ::close(connection);
      continue;
    }
    // The descriptor now belongs to onConnection, which may change listeners_ while it runs.
    onConnection(connection, name);
    if (!weak.lock() || listeners_.find(name) == listeners_.end()) return;  // the handler changed things
  }
}

void USBInterfaceWatcher::listenerFailed(std::weak_ptr<Listener> weak, std::string name) {
  const auto listener = weak.lock();
  const auto found = listeners_.find(name);
  // Only the listener still stored for the name is erased; its destructor closes the notifiers and
  // the socket.
  if (!listener || found == listeners_.end() || found->second != listener) return;
  listeners_.erase(found);
}

}  // namespace varnex::usb
