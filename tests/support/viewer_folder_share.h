#pragma once

#include "attachments/attachment_read_store.h"
#include "attachments/attachment_records.h"
#include "rtc/data_channel.h"
#include "support/rtc_test_peer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

// The device's side of an attached folder over a real connection: a read store of a local folder behind
// the attachments channel the host opened. It announces the store's grant and answers every request
// the host sends with the store's reply, on the main thread, as the device does. The channel's recorder
// keeps nothing: every message is taken here.
namespace varnex::testing_support {

class ViewerFolderShare {
 public:
  // Takes over `channel` (the host's "brevont.attachments.v1" as the viewer received it).
  ViewerFolderShare(ChannelRecorder& channel, const std::filesystem::path& folder, std::string hostID,
                    std::string sessionID)
      : state_(std::make_shared<State>()) {
    auto opened = attachments::AttachmentReadStore::open(folder, std::move(hostID), std::move(sessionID));
    if (!opened) return;
    state_->store = std::move(*opened);
    state_->channel = &channel.channel();
    // Library thread: copy and hand over; the state outlives every job that holds it.
    channel.screen = [state = state_](rtc::DataChannel&, const rtc::DataBuffer& message) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [state, text = std::string(message.textView()), binary = message.binary] {
            if (!binary) state->answer(text);
          },
          Qt::QueuedConnection);
      return false;
    };
  }
  ~ViewerFolderShare() { state_->stopped = true; }
  ViewerFolderShare(const ViewerFolderShare&) = delete;
  ViewerFolderShare& operator=(const ViewerFolderShare&) = delete;

  [[nodiscard]] bool ready() const { return state_->store != nullptr; }
  [[nodiscard]] const attachments::AttachmentGrant& grant() const { return state_->store->grant(); }
  // Announces the folder ("share").
  bool share() {
    const auto text =
        attachments::encode(attachments::AttachmentAnnouncement{"share", state_->store->grant()}.toJson());
    return text && state_->channel->send(rtc::DataBuffer::text(*text)).has_value();
  }
  [[nodiscard]] long answered() const { return state_->answered; }

 private:
  struct State {
    std::unique_ptr<attachments::AttachmentReadStore> store;
    rtc::DataChannel* channel = nullptr;  // owned by the recorder, which outlives the viewer's traffic
    std::atomic<bool> stopped = false;
    long answered = 0;

    void answer(const std::string& text) {
      if (stopped || !store) return;
      auto request = attachments::AttachmentRequest::decode(text);
      if (!request) return;
      const auto reply = attachments::encode(store->consume(*request).toJson());
      if (reply && channel->send(rtc::DataBuffer::text(*reply))) ++answered;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace varnex::testing_support
