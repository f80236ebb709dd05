#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Advertising a service on one network interface's link (DNS-SD over multicast DNS). Main thread only.
namespace varnex::platform {

// One advertised service; destroying it withdraws the advertisement.
class ServiceAdvertisement {
 public:
  virtual ~ServiceAdvertisement() = default;
};

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Advertises `name` of `type` (for example "_varnex-display._tcp") on port `port` of the interface
  // with index `interfaceIndex`, over IPv6, without a domain or TXT record. None when the system's
  // advertising service refuses it at once; a service that is not running yet is waited for.
  [[nodiscard]] virtual std::unique_ptr<ServiceAdvertisement> advertise(const std::string& name,
                                                                        const std::string& type,
                                                                        std::uint32_t interfaceIndex,
                                                                        std::uint16_t port) = 0;
};

// The desktop's advertiser: the Avahi daemon through avahi-client.
[[nodiscard]] std::unique_ptr<ServiceAdvertiser> createServiceAdvertiser();

}  // namespace varnex::platform
