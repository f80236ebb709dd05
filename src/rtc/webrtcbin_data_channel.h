#pragma once

#include "rtc/data_channel.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace varnex::rtc {

// A webrtcbin data channel. Messages go to the observer on the thread webrtcbin emits them on (buffered
// until the first observer); open and close are posted to the main thread.
class WebrtcbinDataChannel final : public DataChannel,
                                   public std::enable_shared_from_this<WebrtcbinDataChannel> {
 public:
  // Takes a reference to `channel` and connects to its signals; `initialState` is what the caller knows
  // (connecting for ours, open for one the peer announced).
  [[nodiscard]] static std::shared_ptr<WebrtcbinDataChannel> wrap(GstWebRTCDataChannel* channel,
                                                                  DataChannelState initialState);
  ~WebrtcbinDataChannel() override;

  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool ordered() const override { return ordered_; }
  [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const override { return maxRetransmits_; }
  [[nodiscard]] DataChannelState state() const override { return state_; }
  [[nodiscard]] std::uint64_t bufferedAmount() const override;
  [[nodiscard]] std::expected<void, RtcError> send(const DataBuffer& message) override;
  void close() override;
  void registerObserver(DataChannelObserver* observer) override;
  void unregisterObserver() override;

  // Stops every delivery; the connection calls it when it shuts down.
  void detach();

  WebrtcbinDataChannel(GstWebRTCDataChannel* channel, DataChannelState initialState);

 private:
  static void onString(GstWebRTCDataChannel*, gchar* text, gpointer link);
  static void onData(GstWebRTCDataChannel*, GBytes* data, gpointer link);
  static void onOpen(GstWebRTCDataChannel*, gpointer link);
  static void onClose(GstWebRTCDataChannel*, gpointer link);
  void deliver(DataBuffer message);
  void postState(DataChannelState state);

  GstWebRTCDataChannel* channel_;
  std::string label_;
  bool ordered_ = true;
  std::optional<std::uint16_t> maxRetransmits_;
  std::atomic<DataChannelState> state_;
  std::vector<gulong> handlers_;

  std::mutex observerMutex_;  // held while the hook runs, so unregistering waits for a running call
  DataChannelObserver* observer_ = nullptr;
  bool everObserved_ = false;
  bool detached_ = false;
  std::vector<DataBuffer> early_;
  std::size_t earlyBytes_ = 0;
};

}  // namespace varnex::rtc
