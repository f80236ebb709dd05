/*
 * Builds the system's route-address readers. One takes the tunnel addresses from the interface
 * list; the other reads phone addresses under a sysfs root that a setting can move.
 */
#include "app/route_addresses.h"

#include "platform/network_interfaces.h"
#include "platform/usb_network.h"
#include "session/tailscale_route.h"

#include <QSettings>
#include <QString>

namespace varnex::app {

RouteAddresses systemRouteAddresses(std::filesystem::path sysfsRoot) {
  return RouteAddresses{
      .tunnel = [] { return session::TailscaleRoute::tunnelAddresses(platform::interfaceAddresses()); },
      .usbPhones = [root = std::move(sysfsRoot)] { return platform::usbPhoneAddresses(root); },
  };
}

std::filesystem::path usbSysfsRoot(const QSettings* settings) {
  const QString fallback = QString::fromUtf8(platform::kDefaultSysfsRoot.data());
  if (settings == nullptr) return fallback.toStdString();
  // The stored value wins only when the key is present; otherwise the platform's default root is
  // used.
  return settings->value(QStringLiteral("varnex.host.usbSysfsRoot"), fallback).toString().toStdString();
}

}  // namespace varnex::app
