#pragma once

#include "rtc/peer_connection.h"
#include "runtime/fake/fake_session_parts.h"
#include "support/wrapping_peer_connection.h"

#include <memory>
#include <string>
#include <utility>

// A peer-connection factory that wraps any other (the fake or webrtcbin) and writes every close of a
// connection or of one of its data channels into an EventLog, so a test can read a teardown's order
// across the connection and the session's other parts. Everything else passes straight through.
namespace varnex::testing_support {

class LoggingDataChannel final : public WrappingDataChannel {
 public:
  LoggingDataChannel(std::shared_ptr<rtc::DataChannel> inner, std::shared_ptr<runtime::EventLog> log)
      : WrappingDataChannel(std::move(inner)), log_(std::move(log)) {}

 private:
  void beforeClose() override { log_->add("channel.close " + label()); }

  std::shared_ptr<runtime::EventLog> log_;
};

class LoggingPeerConnection final : public WrappingPeerConnection {
 public:
  LoggingPeerConnection(std::shared_ptr<runtime::EventLog> log, rtc::PeerConnectionObserver* outer)
      : WrappingPeerConnection(outer), log_(std::move(log)) {}

 private:
  std::shared_ptr<rtc::DataChannel> wrap(std::shared_ptr<rtc::DataChannel> channel) override {
    return std::make_shared<LoggingDataChannel>(std::move(channel), log_);
  }
  void beforeClose() override { log_->add("peer.close"); }

  std::shared_ptr<runtime::EventLog> log_;
};

class LoggingPeerConnectionFactory final : public WrappingPeerConnectionFactory {
 public:
  LoggingPeerConnectionFactory(std::unique_ptr<rtc::PeerConnectionFactory> inner,
                               std::shared_ptr<runtime::EventLog> log)
      : WrappingPeerConnectionFactory(std::move(inner), [log](rtc::PeerConnectionObserver* observer) {
          return std::make_unique<LoggingPeerConnection>(log, observer);
        }) {}
};

}  // namespace varnex::testing_support
