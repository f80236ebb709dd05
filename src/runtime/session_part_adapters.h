#pragma once

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "runtime/host_file_sender.h"
#include "runtime/session_parts.h"
#include "session/clock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// The session's companion parts as the session sees them (session_parts.h), over the components that
// do the work. The owner builds them through the factories below and hands those to the session's
// environment. Main thread only unless a comment says otherwise.
namespace varnex::runtime {

class SystemAudioFactory;
class VXSystemAudioDevice;

// The file sender of the viewer-opened delivery channel.
class HostFileDeliverySender final : public FileDeliverySender {
 public:
  HostFileDeliverySender(std::shared_ptr<rtc::DataChannel> channel, std::string sessionID,
                         session::Clock& timers, std::filesystem::path temporaryDirectory);

  // For `PeerSession::Environment::makeFileSender`. `timers` must outlive every sender it makes.
  using Factory =
      std::function<std::shared_ptr<FileDeliverySender>(std::shared_ptr<rtc::DataChannel>, std::string)>;
  [[nodiscard]] static Factory factory(
      session::Clock& timers,
      std::filesystem::path temporaryDirectory = transfer::FileSnapshot::userTemporaryDirectory());

  void setHooks(StateHook onState, PaceHook pace) override;
  [[nodiscard]] HostFileTransferState state() const override { return sender_.state(); }
  void cancel() override { sender_.cancel(); }
  void close() override { sender_.close(); }

  // The sender itself, for the delivery channel's traffic and the owner's send requests.
  [[nodiscard]] HostFileSender& sender() { return sender_; }

 private:
  HostFileSender sender_;
};

// The desktop audio device of a session: the device's own factory carries the desktop's audio to the
// viewer and the viewer's microphone back.
class SystemDesktopAudioDevice final : public DesktopAudioDevice {
 public:
  explicit SystemDesktopAudioDevice(std::shared_ptr<VXSystemAudioDevice> device);

  // For `PeerSession::Environment::makeAudioDevice`: a new device on the host's audio clock.
  [[nodiscard]] static std::shared_ptr<DesktopAudioDevice> make();

  [[nodiscard]] std::shared_ptr<rtc::PeerConnectionFactory> makeFactory(
      std::unique_ptr<rtc::PeerConnectionFactory> library) override;
  // Drops the viewer's audio when no factory of this device exists any more (or never did).
  [[nodiscard]] rtc::AudioSink receivedAudioSink() override;
  void invalidate() override;

  [[nodiscard]] const std::shared_ptr<VXSystemAudioDevice>& device() const { return device_; }

 private:
  std::shared_ptr<VXSystemAudioDevice> device_;
  std::weak_ptr<SystemAudioFactory> factory_;
};

}  // namespace varnex::runtime
