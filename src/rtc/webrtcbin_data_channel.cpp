/*
 * Wraps a webrtcbin data channel object behind the DataChannel interface. wrap builds the wrapper
 * and connects four signals whose user data holds only a weak pointer, so a signal that fires
 * while the wrapper is being destroyed does nothing. Incoming text and binary messages go through
 * deliver, which passes them to the observer under observerMutex_ on the emitting thread, or
 * queues them until the first observer registers. Open and close transitions are settled by atomic
 * operations on state_ and reported to the main thread through postState. detach cuts off every
 * later delivery and report.
 */
#include "rtc/webrtcbin_data_channel.h"

#include "rtc/gst_support.h"
#include "platform/linux/main_thread.h"

namespace varnex::rtc {
namespace {

// What a channel keeps for an observer that has not been registered yet.
constexpr std::size_t kMaxEarlyMessages = 256;
// 1 << 20 is 1,048,576 bytes. Together with the 256-message cap, whichever limit is reached first
// makes deliver drop further early messages instead of growing the queue.
constexpr std::size_t kMaxEarlyBytes = 1 << 20;

// Signal user data: the channel weakly, freed when the handler is disconnected.
struct ChannelLink {
  // The pointer is weak so the signal closures do not keep the wrapper alive. The wrapper holds
  // the GStreamer channel, and its handlers are disconnected only in the destructor, so a strong
  // pointer here would form a cycle.
  std::weak_ptr<WebrtcbinDataChannel> channel;
};

// This is the closure's destroy notify. Each link is deleted when its handler is disconnected or
// the channel object is finalised.
void freeLink(gpointer link, GClosure*) { delete static_cast<ChannelLink*>(link); }

}  // namespace

// make_shared is required: the links take a weak_ptr to the wrapper and postState uses
// weak_from_this, and both would be empty for a wrapper not owned by a shared_ptr.
std::shared_ptr<WebrtcbinDataChannel> WebrtcbinDataChannel::wrap(GstWebRTCDataChannel* channel,
                                                                 DataChannelState initialState) {
  auto wrapped = std::make_shared<WebrtcbinDataChannel>(channel, initialState);
  // Each connection allocates its own ChannelLink, so four links exist, each freed with its
  // handler. The handler ids are kept for the destructor.
  auto connect = [&](const char* signal, GCallback callback) {
    wrapped->handlers_.push_back(g_signal_connect_data(channel, signal, callback, new ChannelLink{wrapped},
                                                       freeLink, GConnectFlags{}));
  };
  connect("on-message-string", G_CALLBACK(onString));
  connect("on-message-data", G_CALLBACK(onData));
  connect("on-open", G_CALLBACK(onOpen));
  connect("on-close", G_CALLBACK(onClose));
  // A channel may open (or close) before its handlers were connected: webrtcbin opens a channel made
  // on a running association at once. Catch up with its state now; the exchanges keep it to one report.
  GstWebRTCDataChannelState ready{};
  // The state is read after the handlers are connected. A transition that races with this read is
  // seen either here or by onOpen/onClose, and the atomic operations let only one of them post the
  // report.
  g_object_get(channel, "ready-state", &ready, nullptr);
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    DataChannelState expected = DataChannelState::connecting;
    // Only connecting moves to open. If the caller passed open as initialState, nothing is posted
    // here.
    if (wrapped->state_.compare_exchange_strong(expected, DataChannelState::open)) {
      wrapped->postState(DataChannelState::open);
    }
  } else if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    // An exchange is used, not a compare: closed wins from any state, and only a caller that saw a
    // different previous value posts. Example: if onClose already stored closed, the exchange
    // returns closed and no second report goes out.
    if (wrapped->state_.exchange(DataChannelState::closed) != DataChannelState::closed) {
      wrapped->postState(DataChannelState::closed);
    }
  }
  return wrapped;
}

WebrtcbinDataChannel::WebrtcbinDataChannel(GstWebRTCDataChannel* channel, DataChannelState initialState)
    : channel_(static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel))), state_(initialState) {
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  // -1 is the no-limit marker. Only values from 0 to 65535 are kept, so maxRetransmits() returns
  // nullopt for -1 or for anything larger.
  gint maxRetransmits = -1;
  g_object_get(channel_, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits, nullptr);
  // g_object_get hands back an allocated copy of the string, which is freed next. A null label
  // becomes "".
  label_ = label != nullptr ? label : "";
  g_free(label);
  ordered_ = ordered != FALSE;
  if (maxRetransmits >= 0 && maxRetransmits <= 65535)
    maxRetransmits_ = static_cast<std::uint16_t>(maxRetransmits);
}

WebrtcbinDataChannel::~WebrtcbinDataChannel() {
  // Disconnecting frees every ChannelLink through freeLink before the channel reference is
  // dropped.
  for (const gulong handler : handlers_) g_signal_handler_disconnect(channel_, handler);
  gst_object_unref(channel_);
}

void WebrtcbinDataChannel::detach() {
  // detach takes the same mutex that deliver holds while calling onMessage. Once detach returns,
  // no onMessage call is running and none will follow. Queued early messages are discarded, and
  // posted state tasks check detached_.
  std::lock_guard lock(observerMutex_);
  detached_ = true;
  observer_ = nullptr;
  early_.clear();
}

std::uint64_t WebrtcbinDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

std::expected<void, RtcError> WebrtcbinDataChannel::send(const DataBuffer& message) {
  // Size is checked before state, so an oversized message reports messageTooLarge even on a closed
  // channel.
  if (message.bytes.size() > kMaxDataChannelMessageBytes) {
    return std::unexpected(RtcError{RtcErrorKind::messageTooLarge, "message above 64 KiB"});
  }
  // Connecting, closing and closed all fail here without reaching the library.
  if (state_ != DataChannelState::open) {
    return std::unexpected(RtcError{RtcErrorKind::invalidState, "the channel is not open"});
  }
  GError* error = nullptr;
  gboolean sent = FALSE;
  if (message.binary) {
    const GBytesPtr bytes(g_bytes_new(message.bytes.data(), message.bytes.size()));
    sent = gst_webrtc_data_channel_send_data_full(channel_, bytes.get(), &error);
  } else {
    // The text is copied into a std::string so the library gets a NUL-terminated string.
    const std::string text(message.textView());
    sent = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
  }
  if (sent) return {};
  // The failure is built before g_error_free, because error->message belongs to the error.
  RtcError failure{RtcErrorKind::libraryFailure, error != nullptr ? error->message : "send failed"};
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(failure));
}

void WebrtcbinDataChannel::close() {
  // Either open or connecting moves to closing. Any other state returns without calling the
  // library, so a repeated close() does nothing. closed itself is reached only through onClose or
  // the catch-up in wrap.
  DataChannelState expected = DataChannelState::open;
  if (!state_.compare_exchange_strong(expected, DataChannelState::closing)) {
    expected = DataChannelState::connecting;
    if (!state_.compare_exchange_strong(expected, DataChannelState::closing)) return;  // closing or closed
  }
  gst_webrtc_data_channel_close(channel_);
}

void WebrtcbinDataChannel::registerObserver(DataChannelObserver* observer) {
  std::lock_guard lock(observerMutex_);
  if (detached_) return;
  observer_ = observer;
  // Early messages are replayed only to the first non-null observer. After that, everObserved_
  // stays true, so a later observer gets no replay. The replay runs under the mutex, so a
  // concurrent deliver waits and cannot overtake queued messages.
  if (observer_ == nullptr || everObserved_) return;
  everObserved_ = true;
  for (const auto& message : early_) observer_->onMessage(*this, message);
  early_.clear();
  earlyBytes_ = 0;
}

void WebrtcbinDataChannel::unregisterObserver() {
  std::lock_guard lock(observerMutex_);
  // everObserved_ is not reset, so messages that arrive after this are dropped rather than queued.
  observer_ = nullptr;
}

void WebrtcbinDataChannel::deliver(DataBuffer message) {
  std::lock_guard lock(observerMutex_);
  if (detached_) return;
  if (observer_ != nullptr) {
    observer_->onMessage(*this, message);
    return;
  }
  if (everObserved_) return;
  // Example: with 1,000,000 bytes queued, a 50,000-byte message gives 1,050,000 > 1,048,576 and is
  // dropped, while a smaller message that arrives later may still fit.
  if (early_.size() >= kMaxEarlyMessages || earlyBytes_ + message.bytes.size() > kMaxEarlyBytes) return;
  earlyBytes_ += message.bytes.size();
  early_.push_back(std::move(message));
}

void WebrtcbinDataChannel::postState(DataChannelState state) {
  // The posted task gets a weak pointer, not ownership of the wrapper. The state reported is the
  // value captured at post time. The observer is read under the mutex, but unlike onMessage,
  // onStateChange is called after the mutex is released.
  platform::postToMainThread(weak_from_this(), [state](WebrtcbinDataChannel& self) {
    DataChannelObserver* observer = nullptr;
    {
      std::lock_guard lock(self.observerMutex_);
      if (self.detached_) return;
      observer = self.observer_;
    }
    if (observer != nullptr) observer->onStateChange(self, state);
  });
}

void WebrtcbinDataChannel::onString(GstWebRTCDataChannel*, gchar* text, gpointer link) {
  // Each handler first promotes its weak link. If the wrapper is already expiring, lock() fails
  // and the signal is ignored.
  auto self = static_cast<ChannelLink*>(link)->channel.lock();
  if (!self) return;
  // A null string arrives as an empty text message.
  self->deliver(DataBuffer::text(text != nullptr ? std::string_view(text) : std::string_view()));
}

void WebrtcbinDataChannel::onData(GstWebRTCDataChannel*, GBytes* data, gpointer link) {
  auto self = static_cast<ChannelLink*>(link)->channel.lock();
  if (!self) return;
  gsize size = 0;
  // A null GBytes leaves size at 0, giving an empty binary message.
  const auto* bytes =
      data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size)) : nullptr;
  self->deliver(DataBuffer::binaryBytes(std::span<const std::uint8_t>(bytes, size)));
}

void WebrtcbinDataChannel::onOpen(GstWebRTCDataChannel*, gpointer link) {
  auto self = static_cast<ChannelLink*>(link)->channel.lock();
  if (!self) return;
  DataChannelState expected = DataChannelState::connecting;
  // Only connecting moves to open and posts. An open signal that comes after close() has set
  // closing is ignored.
  if (self->state_.compare_exchange_strong(expected, DataChannelState::open))
    self->postState(DataChannelState::open);
}

void WebrtcbinDataChannel::onClose(GstWebRTCDataChannel*, gpointer link) {
  auto self = static_cast<ChannelLink*>(link)->channel.lock();
  if (!self) return;
  // Any state moves to closed. The report goes out once, whether this handler or the catch-up in
  // wrap got there first.
  if (self->state_.exchange(DataChannelState::closed) != DataChannelState::closed) {
    self->postState(DataChannelState::closed);
  }
}

}  // namespace varnex::rtc
