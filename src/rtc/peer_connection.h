#pragma once

// Our peer-connection interface, shaped after what the live session calls, with one implementation on
// GStreamer's webrtcbin (webrtcbin_peer_connection.h) and an in-memory fake for unit tests
// (fake/fake_peer_connection.h).
//
// Notes for whoever builds the session on it:
// - Threads. Everything here is called on the Qt main thread. The implementation reports back on the main
//   thread too, posted through the event loop and guarded weakly: nothing arrives after the connection
//   was destroyed or closed. The exceptions are the media hooks: `DataChannelObserver::onMessage` (the
//   screening hook: runs on the library's thread and may close its channel there) and the video/audio
//   sinks. Wrap the callback-style completions in QCoro awaitables in the session; check `closed` after
//   every resumption.
// - Order. Completions and events of one connection arrive in the order the library produced them.
//   Local candidates may arrive before `setLocalDescription`'s completion; they carry the mid of their
//   m-line (webrtcbin gives none; we fill it in).
// - ICE state comes from the ICE transport (webrtcbin 1.22 never updates its own): new until a
//   description created the transport, then checking, connected, disconnected, failed as libnice says.
// - Candidates. `addIceCandidate` checks the candidate line and the m-line itself (the library accepts
//   anything silently) and fails with invalidCandidate / invalidState (no remote description yet: the
//   session queues until its answer is applied). It does not wait for ICE.
// - Non-trickle offers: wait for `iceGatheringState() == complete`; `localDescription()` then holds the
//   "a=candidate:" lines.
// - Legacy offer constraints ("OfferToReceiveAudio" ...) do not exist: give each transceiver the
//   direction the offer must show (the session's video is send-only). The stream id of a sender is
//   announced through an SSRC line ("a=ssrc:... msid:<stream> <track>"), one stream id per sender.
// - Codecs. `senderCodecs(video)` is H.264 constrained baseline with the level rule applied (42c034 with
//   x264, whose encoder is told to write level 5.2 so its stream matches); a preference list whose first
//   codec the source cannot produce is refused, because webrtcbin would otherwise drop the video silently.
// - Encodings. The library has no per-encoding limits; `RtpTransceiver::setSendParameters` drives the
//   encoder's bitrate and frame-rate ceiling instead, and the encoder's counters are ours.
// - Statistics come as one normalised report (rtc_stats.h): "outbound-rtp" video from our own counters,
//   a "transport" whose "selectedCandidatePairId" is built from the ids of the selected candidates (a new
//   path gives a new id), the pair with the bytes counted at libnice's elements and the receiver's
//   round-trip time, and both candidates. There is no "availableOutgoingBitrate" yet: the bandwidth
//   estimate is still to be written.
// - Data channels. Messages above 64 KiB are refused by `send`. Channels the peer opens arrive through
//   `onDataChannel`; their messages wait in the channel until an observer is registered.
// - Playout delay: the header extension is ours (playout_delay_extension.h, always 10 to 80 ms). The
//   video transceiver lists it in `headerExtensionsToNegotiate` and offers it unless it is set to stopped
//   (OfflineUSBWebRTC::setPlayoutNegotiation); an answer from our own stack accepts it under the offer's
//   id; the sender writes it only when the answer kept it. `removePlayoutDelay` works on the SDP text.
// - A source (video or audio) serves one connection: make a new one for each session.

#include "rtc/data_channel.h"
#include "rtc/media_source.h"
#include "rtc/rtc_error.h"
#include "rtc/rtc_stats.h"
#include "rtc/rtp_transceiver.h"
#include "session/ice_records.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::rtc {

enum class SdpType { offer, pranswer, answer, rollback };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// One ICE candidate: `sdp` is the attribute value beginning "candidate:" (no "a=").
struct IceCandidate {
  std::string sdp;
  std::optional<std::string> mid;
  int mlineIndex = 0;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// Numbered as the W3C enumeration: new 0, checking 1, connected 2, completed 3, failed 4,
// disconnected 5, closed 6.
enum class IceConnectionState { newState = 0, checking, connected, completed, failed, disconnected, closed };
enum class IceGatheringState { newState = 0, gathering, complete };

enum class BundlePolicy { balanced, maxCompat, maxBundle };
enum class IceTransportPolicy { all, relay };

struct PeerConnectionConfiguration {
  std::vector<session::IceServer> iceServers;  // invalid entries are skipped, never logged
  BundlePolicy bundlePolicy = BundlePolicy::maxBundle;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
  bool tcpCandidates = false;
  // When not empty, the ICE agent gathers on exactly these addresses (a machine with only loopback,
  // the USB-only configuration) instead of discovering interfaces itself.
  std::vector<std::string> localAddresses;
};

// Events of one connection. Main thread, posted; see the note at the top.
class PeerConnectionObserver {
 public:
  virtual void onIceConnectionChange(IceConnectionState /*state*/) {}
  virtual void onIceGatheringChange(IceGatheringState /*state*/) {}
  virtual void onIceCandidate(const IceCandidate& /*candidate*/) {}
  // A channel the peer opened. Its messages wait until an observer is registered on it.
  virtual void onDataChannel(std::shared_ptr<DataChannel> /*channel*/) {}
  // An element of the connection's media pipeline failed (a caps mismatch, an encoder that stopped).
  // The connection itself may carry on; the media it carried usually does not.
  virtual void onPipelineError(const RtcError& /*error*/) {}

 protected:
  ~PeerConnectionObserver() = default;
};

using DescriptionCallback = std::function<void(std::expected<SessionDescription, RtcError>)>;
using DoneCallback = std::function<void(std::expected<void, RtcError>)>;
using StatsCallback = std::function<void(StatsReport)>;

// Main thread only. Completion callbacks run on the main thread, never synchronously inside the call,
// and never after the connection was destroyed; after `close()` they fail with invalidState.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  [[nodiscard]] virtual std::expected<std::shared_ptr<RtpTransceiver>, RtcError> addTransceiver(
      MediaKind kind, TransceiverInit init) = 0;
  // Ours and those the remote description created, in m-line order where known.
  [[nodiscard]] virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() = 0;
  [[nodiscard]] virtual std::expected<std::shared_ptr<DataChannel>, RtcError> createDataChannel(
      const std::string& label, DataChannelInit init) = 0;

  virtual void createOffer(DescriptionCallback done) = 0;
  virtual void createAnswer(DescriptionCallback done) = 0;
  virtual void setLocalDescription(SessionDescription description, DoneCallback done) = 0;
  virtual void setRemoteDescription(SessionDescription description, DoneCallback done) = 0;
  // The current local description including the candidates gathered so far.
  [[nodiscard]] virtual std::optional<SessionDescription> localDescription() const = 0;
  [[nodiscard]] virtual std::optional<SessionDescription> remoteDescription() const = 0;
  virtual void addIceCandidate(IceCandidate candidate, DoneCallback done) = 0;

  [[nodiscard]] virtual IceConnectionState iceConnectionState() const = 0;
  [[nodiscard]] virtual IceGatheringState iceGatheringState() const = 0;

  virtual void getStats(StatsCallback done) = 0;
  // Ends the connection at once: media stops, channels go quiet, ICE state reads closed. No event or
  // message reaches an observer afterwards; pending completions fail with invalidState. Idempotent.
  virtual void close() = 0;
};

// Makes connections and the media sources they send. Main thread only.
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;

  // `observer` must outlive the connection (the session owns both).
  [[nodiscard]] virtual std::expected<std::unique_ptr<PeerConnection>, RtcError> createPeerConnection(
      const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) = 0;
  [[nodiscard]] virtual std::shared_ptr<VideoSource> createVideoSource() = 0;
  [[nodiscard]] virtual std::shared_ptr<AudioSource> createAudioSource() = 0;
  // The codecs our sources produce, in order of preference, with their fmtp parameters.
  [[nodiscard]] virtual std::vector<RtpCodec> senderCodecs(MediaKind kind) const = 0;
};

}  // namespace varnex::rtc
