#pragma once

#include "attachments/attachment_read_store.h"
#include "rtc/data_channel.h"
#include "runtime/data_channel_registry.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The device's end of the attachments channel, in memory: it shares a local folder through a real read
// store, answers every request the host sends with the store's reply, delivered later from the event
// loop as a real channel would, to `handler` (the bridge, as the session hands it screened messages).
// Tests and benchmarks drive a bridge with it.
namespace varnex::testing_support {

class AttachmentPhoneChannel final : public rtc::DataChannel,
                                     public std::enable_shared_from_this<AttachmentPhoneChannel> {
 public:
  AttachmentPhoneChannel(const std::filesystem::path& folder, std::string hostID, std::string sessionID) {
    auto opened = attachments::AttachmentReadStore::open(folder, std::move(hostID), std::move(sessionID));
    if (opened) store = std::move(*opened);
  }

  std::unique_ptr<attachments::AttachmentReadStore> store;
  std::weak_ptr<runtime::DataChannelHandler> handler;
  int requests = 0;
  // When set, may rewrite each reply before it goes out (for broken-peer tests).
  std::function<void(attachments::AttachmentReply&)> tamper;
  // While set, replies are kept back (a device that is slow to answer) until `releaseHeld`.
  bool holdReplies = false;

  // Sends the replies kept back, in order, from the event loop.
  void releaseHeld() {
    for (auto& text : std::exchange(held_, {})) post(std::move(text));
  }
  [[nodiscard]] std::size_t heldReplies() const { return held_.size(); }

  // Announces the store's grant ("share").
  void share() {
    deliver(
        attachments::encode(attachments::AttachmentAnnouncement{"share", store->grant()}.toJson()).value());
  }
  void deliver(const std::string& text) {
    if (auto held = handler.lock()) held->onMessage(shared_from_this(), text);
  }

  [[nodiscard]] std::string label() const override { return "brevont.attachments.v1"; }
  [[nodiscard]] bool ordered() const override { return true; }
  [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const override { return std::nullopt; }
  [[nodiscard]] rtc::DataChannelState state() const override { return state_; }
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return 0; }
  [[nodiscard]] std::expected<void, rtc::RtcError> send(const rtc::DataBuffer& message) override {
    if (state_ != rtc::DataChannelState::open)
      return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::invalidState, "closed"});
    ++requests;
    auto request = attachments::AttachmentRequest::decode(message.textView());
    if (!request) return {};
    auto reply = store->consume(*request);
    if (tamper) tamper(reply);
    auto text = attachments::encode(reply.toJson()).value();
    if (holdReplies)
      held_.push_back(std::move(text));
    else
      post(std::move(text));
    return {};
  }
  void close() override { state_ = rtc::DataChannelState::closed; }
  void registerObserver(rtc::DataChannelObserver*) override {}
  void unregisterObserver() override {}

 private:
  void post(std::string text) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive = std::weak_ptr<bool>(alive_), this, text = std::move(text)] {
          if (alive.lock()) deliver(text);
        },
        Qt::QueuedConnection);
  }

  std::vector<std::string> held_;
  rtc::DataChannelState state_ = rtc::DataChannelState::open;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::testing_support
