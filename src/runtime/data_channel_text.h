#pragma once

#include "rtc/data_channel.h"
#include "runtime/text_channel.h"

#include <memory>

namespace varnex::runtime {

// The sending side of whatever data channel a session keeps in one of its channel slots, for the parts
// that speak on it (the input channels, the file sender). It follows the slot rather than holding the
// channel: the session fills the slot after its parts exist and may leave it empty, and then nothing is
// sent. Main thread only; the owner of the slot must outlive this object.
class DataChannelSlotText final : public TextChannel {
 public:
  explicit DataChannelSlotText(const std::shared_ptr<rtc::DataChannel>& slot) : slot_(slot) {}

  [[nodiscard]] bool isOpen() const override {
    return slot_ && slot_->state() == rtc::DataChannelState::open;
  }
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return slot_ ? slot_->bufferedAmount() : 0; }
  [[nodiscard]] bool sendText(std::string_view text) override {
    return slot_ && slot_->send(rtc::DataBuffer::text(text)).has_value();
  }

 private:
  const std::shared_ptr<rtc::DataChannel>& slot_;
};

// The same for one particular channel that the part keeps alive itself.
class DataChannelText final : public TextChannel {
 public:
  explicit DataChannelText(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}

  [[nodiscard]] bool isOpen() const override { return channel_->state() == rtc::DataChannelState::open; }
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return channel_->bufferedAmount(); }
  [[nodiscard]] bool sendText(std::string_view text) override {
    return channel_->send(rtc::DataBuffer::text(text)).has_value();
  }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace varnex::runtime
