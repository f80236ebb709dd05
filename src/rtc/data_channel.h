#pragma once

#include "rtc/rtc_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::rtc {

// The largest message either side may send. Our SDP carries no "a=max-message-size", so peers fall back
// to the 64 KiB default of the SCTP data-channel rules; a larger message is refused before it is sent.
inline constexpr std::size_t kMaxDataChannelMessageBytes = 65536;

// Numbered as the W3C enumeration: connecting 0, open 1, closing 2, closed 3.
enum class DataChannelState { connecting = 0, open = 1, closing = 2, closed = 3 };

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> maxRetransmits;  // absent: reliable
};

// One message: payload bytes and whether it travelled as binary (otherwise UTF-8 text).
struct DataBuffer {
  std::vector<std::uint8_t> bytes;
  bool binary = false;

  [[nodiscard]] static DataBuffer text(std::string_view utf8) { return {{utf8.begin(), utf8.end()}, false}; }
  [[nodiscard]] static DataBuffer binaryBytes(std::span<const std::uint8_t> data) {
    return {{data.begin(), data.end()}, true};
  }
  [[nodiscard]] std::string_view textView() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class DataChannel;

// Receives one channel's traffic. Set by the channel's owner with `DataChannel::registerObserver`.
class DataChannelObserver {
 public:
  // A message arrived. Called on a media-library thread (or inside `registerObserver`, for messages that
  // arrived before an observer was registered), in arrival order, never concurrently for one channel.
  // This is the screening hook: it must not block, and it must not touch main-thread state; it may call
  // `close()` and the read-only accessors of the channel.
  virtual void onMessage(DataChannel& channel, const DataBuffer& message) = 0;
  // The channel reached `state` (open, or closed). Main thread, posted; never after the observer was
  // unregistered or the connection was destroyed.
  virtual void onStateChange(DataChannel& channel, DataChannelState state) = 0;

 protected:
  ~DataChannelObserver() = default;
};

// One SCTP data channel of a peer connection, opened by either side. Accessors are safe on any thread;
// `send` and `close` too (the session answers screening failures on the library's thread).
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual bool ordered() const = 0;
  [[nodiscard]] virtual std::optional<std::uint16_t> maxRetransmits() const = 0;
  [[nodiscard]] virtual DataChannelState state() const = 0;
  // Bytes queued for sending and not yet handed to the transport.
  [[nodiscard]] virtual std::uint64_t bufferedAmount() const = 0;

  // Queues one message. Fails with messageTooLarge above kMaxDataChannelMessageBytes and with
  // invalidState unless the channel is open; the channel stays usable after either refusal.
  [[nodiscard]] virtual std::expected<void, RtcError> send(const DataBuffer& message) = 0;
  // Starts closing; the closed state follows through `onStateChange`. Idempotent.
  virtual void close() = 0;

  // At most one observer; a new one replaces the old. Messages that arrived before the first observer
  // are delivered to it from inside this call. After `unregisterObserver` returns, no call reaches the
  // old observer, also not one that was running on the library's thread.
  virtual void registerObserver(DataChannelObserver* observer) = 0;
  virtual void unregisterObserver() = 0;
};

}  // namespace varnex::rtc
