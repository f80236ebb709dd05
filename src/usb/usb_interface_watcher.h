#pragma once

#include "platform/service_advertiser.h"
#include "platform/usb_network.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

// Keeps the host reachable on every phone's USB interface: one UDP probe per interface (towards the
// all-nodes address of its link, port 9, sending nothing), whose readiness shows the interface is a
// usable wired link; then one TCP listener bound to the interface's link-local address, advertised on
// the link under the host's identifier. An accepted connection goes to `onConnection`.
//
// The controller calls `update` for every rescan (interface notifications, launch, setting changes).
// Main thread only; every callback acts only while its probe or listener is still the one recorded under
// its interface's name, so late callbacks of replaced ones do nothing.
namespace varnex::usb {

class USBInterfaceWatcher final : public QObject {
  Q_OBJECT

 public:
  struct Dependencies {
    // The phones' interfaces and their link-local addresses, read afresh.
    std::function<std::map<std::string, platform::LinkLocalEndpoint>()> linkLocalEndpoints;
    // Whether a ready probe's interface is wired Ethernet (the listener needs that interface).
    std::function<bool(const std::string&)> isWiredEthernet;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;  // none: listeners are not advertised
    std::string hostID;                                       // the service's name
  };

  explicit USBInterfaceWatcher(Dependencies dependencies, QObject* parent = nullptr);
  ~USBInterfaceWatcher() override;

  // An accepted cable connection (the socket is the callee's) and the interface it came in on.
  std::function<void(int socket, const std::string& interfaceName)> onConnection;

  // The rescan: with `enabled`, the current phones' interfaces; otherwise none. Interfaces gone or
  // readdressed lose their probe and listener; new ones (without either) get a probe.
  void update(bool enabled);

  [[nodiscard]] const std::map<std::string, platform::LinkLocalEndpoint>& interfaces() const {
    return interfaces_;
  }
  [[nodiscard]] std::set<std::string> probing() const;
  [[nodiscard]] std::set<std::string> listening() const;
  [[nodiscard]] std::optional<std::uint16_t> listenerPort(const std::string& interfaceName) const;

 private:
  struct Probe;
  struct Listener;

  void startProbe(const std::string& name, const platform::LinkLocalEndpoint& endpoint);
  void probeStateChanged(std::weak_ptr<Probe> probe, std::string name, bool ready);
  void startListener(const std::string& name, const platform::LinkLocalEndpoint& endpoint);
  void listenerAccepted(std::weak_ptr<Listener> listener, std::string name);
  void listenerFailed(std::weak_ptr<Listener> listener, std::string name);
  void removeInterface(const std::string& name);

  Dependencies deps_;
  std::map<std::string, platform::LinkLocalEndpoint> interfaces_;
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;
};

}  // namespace varnex::usb
