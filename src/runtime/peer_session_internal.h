#pragma once

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_transceiver.h"
#include "runtime/peer_session.h"

#include <atomic>
#include <memory>

// Pieces shared by the session's source files; not for other users.
namespace varnex::runtime {

// The sink of a session that was given no desktop: heartbeats and releases keep the lease as usual, any
// other action is refused as unavailable, which the control channel answers by ending the session.
// Nothing is ever held, so there is nothing to release.
class UnavailableInputSink final : public InputSink {
 public:
  using InputSink::handle;
  [[nodiscard]] std::expected<void, InputFailure> handle(const session::InputAction& action,
                                                         Completion) override {
    if (std::holds_alternative<session::HeartbeatAction>(action) ||
        std::holds_alternative<session::ReleaseAllAction>(action))
      return {};
    return std::unexpected(session::ProtocolFailure::unavailable);
  }
  void releaseAll() override {}
  [[nodiscard]] session::MacControlReply capabilities(const std::string& sessionID) override {
    return session::MacControlReply::makeCapabilities(sessionID, {}, {}, false, std::nullopt);
  }
  [[nodiscard]] std::optional<session::MacApplication> frontmostApplication() override {
    return std::nullopt;
  }
  void startTextFocus(FocusEmit) override {}
  void stopTextFocus() override {}
  bool moveToDisplay(std::uint32_t) override { return false; }
};

// The session's observer of one of its data channels. The screening hook runs on the media library's
// thread; `session` stays valid there because the session unregisters every tap before it goes.
class PeerSession::ChannelTap final : public rtc::DataChannelObserver {
 public:
  ChannelTap(PeerSession& session, std::shared_ptr<rtc::DataChannel> channel, std::size_t maxTextBytes,
             std::size_t maxUnhandled)
      : session_(session),
        weakSession_(session.weak_from_this()),
        channel_(channel),
        strong_(std::move(channel)),
        maxTextBytes_(maxTextBytes),
        maxUnhandled_(maxUnhandled) {}

  void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& message) override {
    session_.receiveChannelMessage(*this, channel, message);
  }
  void onStateChange(rtc::DataChannel& channel, rtc::DataChannelState state) override {
    // Main thread (the layer posts state changes).
    auto self = weakSession_.lock();
    auto held = channel_.lock();
    if (self && held) self->channelStateChanged(channel.label(), held, state);
  }

  [[nodiscard]] const std::weak_ptr<PeerSession>& session() const { return weakSession_; }
  [[nodiscard]] const std::weak_ptr<rtc::DataChannel>& channel() const { return channel_; }
  void detach() { strong_->unregisterObserver(); }
  // Fixed when the channel is attached: the screening reads it on the library's thread.
  [[nodiscard]] std::size_t maxTextBytes() const { return maxTextBytes_; }
  // The channel's own bound on screened messages waiting for the main thread (library thread): false
  // when it is reached. Each admitted message is settled once its handler is done (main thread).
  [[nodiscard]] bool admit() const {
    if (maxUnhandled_ == DataChannelRegistry::kNoOwnBound) return true;
    if (unhandled_.fetch_add(1) < maxUnhandled_) return true;
    unhandled_.fetch_sub(1);
    return false;
  }
  void settle() const {
    if (maxUnhandled_ != DataChannelRegistry::kNoOwnBound) unhandled_.fetch_sub(1);
  }

 private:
  PeerSession& session_;
  std::weak_ptr<PeerSession> weakSession_;
  std::weak_ptr<rtc::DataChannel> channel_;
  std::shared_ptr<rtc::DataChannel> strong_;  // kept so the tap can always unregister itself
  std::size_t maxTextBytes_;
  std::size_t maxUnhandled_;
  mutable std::atomic<std::size_t> unhandled_{0};
};

}  // namespace varnex::runtime
