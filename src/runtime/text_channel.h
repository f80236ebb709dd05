#pragma once

#include <cstdint>
#include <string_view>

namespace varnex::runtime {

// What the file sender and the clipboard code need of a data channel: whether it can send, how many
// bytes wait in its send buffer, and a send of one text message. Main thread only.
class TextChannel {
 public:
  virtual ~TextChannel() = default;
  [[nodiscard]] virtual bool isOpen() const = 0;
  [[nodiscard]] virtual std::uint64_t bufferedAmount() const = 0;
  // Queues one text message; false when the channel refuses it.
  [[nodiscard]] virtual bool sendText(std::string_view text) = 0;
};

}  // namespace varnex::runtime
