#include "rtc/offline_usb_webrtc.h"

#include <algorithm>

namespace varnex::rtc {

void OfflineUSBWebRTC::configure(PeerConnectionConfiguration& configuration) {
  configuration.localAddresses = {"127.0.0.1"};
  configuration.iceServers.clear();
  configuration.bundlePolicy = BundlePolicy::maxBundle;
  configuration.tcpCandidates = false;
}

std::expected<void, RtcError> OfflineUSBWebRTC::setPlayoutNegotiation(bool on, RtpTransceiver& transceiver) {
  auto extensions = transceiver.headerExtensionsToNegotiate();
  const auto entry =
      std::find_if(extensions.begin(), extensions.end(),
                   [](const RtpHeaderExtension& extension) { return extension.uri == playoutDelayURI; });
  if (entry == extensions.end()) return {};
  entry->direction = on ? TransceiverDirection::sendOnly : TransceiverDirection::stopped;
  return transceiver.setHeaderExtensionsToNegotiate(std::move(extensions));
}

}  // namespace varnex::rtc
