#pragma once

#include "rtc/data_channel.h"
#include "rtc/media_source.h"
#include "rtc/peer_connection.h"
#include "runtime/host_file_sender.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The parts of a live session that other components provide, as the session uses them. Each is a small
// interface so that the session can be built and tested before (and independently of) the component
// behind it; fake/fake_session_parts.h holds in-memory versions that record what the session asked.
// Everything here is main thread only unless a comment says otherwise.
namespace varnex::runtime {

class PeerSession;

// The desktop audio device: Mac audio recorded towards the viewer, the viewer's microphone played out.
// One per session that shares desktop audio or receives the microphone.
class DesktopAudioDevice {
 public:
  virtual ~DesktopAudioDevice() = default;
  // A factory whose connections take video from `library` and audio from this device; nullptr when the
  // device cannot serve (the session then uses the library's own factory).
  [[nodiscard]] virtual std::shared_ptr<rtc::PeerConnectionFactory> makeFactory(
      std::unique_ptr<rtc::PeerConnectionFactory> library) = 0;
  // Where the viewer's decoded audio goes (the playout side). Called on a media-library thread.
  [[nodiscard]] virtual rtc::AudioSink receivedAudioSink() = 0;
  // Terminal: stops both directions. The session calls it when it closes.
  virtual void invalidate() = 0;
};

// The sender of files to the viewer, bound to the viewer-opened delivery channel.
class FileDeliverySender {
 public:
  using StateHook = std::function<void(const HostFileTransferState&)>;
  using PaceHook = std::function<QCoro::Task<>()>;

  virtual ~FileDeliverySender() = default;
  // `onState` hears every state change; `pace` is awaited before each chunk.
  virtual void setHooks(StateHook onState, PaceHook pace) = 0;
  [[nodiscard]] virtual HostFileTransferState state() const = 0;
  // Only while a transfer is busy: marks it cancelled and reports "Cancelling…".
  virtual void cancel() = 0;
  // The channel is gone or the session ends: fails whatever waits; nothing is reported.
  virtual void close() = 0;
};

// The clipboard exchange of a session, as the tick and the close use it.
class ClipboardExchangePart {
 public:
  virtual ~ClipboardExchangePart() = default;
  // Drops the transfer in progress once its deadline (uptime seconds) has passed.
  virtual void expire(double now) = 0;
  // Ends clipboard access for good.
  virtual void revoke() = 0;
};

// The file receiver (viewer to host) of a session, as the close uses it.
class FileReceiverPart {
 public:
  virtual ~FileReceiverPart() = default;
  // Takes effect at once, without waiting for the receiver's own serialised work.
  virtual void revoke() = 0;
  // Waits for the receiver's serialised work, then aborts a staged file.
  [[nodiscard]] virtual QCoro::Task<> close() = 0;
};

// Handlers of the traffic of channels whose protocols live elsewhere. The session has screened each
// message (size, text, permit) and calls these on the main thread, one call per message, in arrival
// order; `payload` is valid only during the call. The control and performance channels are the
// session's own (control_channel.h, performance_channel.h).
class ChannelHandlers {
 public:
  virtual ~ChannelHandlers() = default;
  // "varnex.displays.v1", and its opening (the display list goes out then).
  virtual void handleDisplayMessage(PeerSession& session, std::string_view payload) = 0;
  virtual void sendDisplayList(PeerSession& session) = 0;
  // "brevont.files.v1", "brevont.clipboard.v1" and the session's "varnex.file-delivery.v1".
  virtual void handleFileMessage(PeerSession& session, std::string_view payload) = 0;
  virtual void handleClipboardMessage(PeerSession& session, std::string_view payload) = 0;
  virtual void handleDeliveryMessage(PeerSession& session, std::string_view payload) = 0;
};

// The session's own activities that later components run: the statistics loop and the network-usage
// record. The session calls them at the points its lifecycle fixes.
class SessionActivities {
 public:
  virtual ~SessionActivities() = default;
  // After approval. The loop ends when `stop` is triggered (the close does that).
  virtual void startPerformanceTask(PeerSession& session, std::stop_token stop) = 0;
  // Once, while closing, after the transfers have ended.
  virtual void recordNetworkUsage(PeerSession& session) = 0;
};

}  // namespace varnex::runtime
