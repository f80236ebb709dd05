#pragma once

#include "rtc/data_channel.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace varnex::runtime {

// What a session does with the traffic of one of its data channels. The session has screened every
// message (text only, within the channel's size limit, an ingress permit) before `onMessage`. Main
// thread only; calls for one channel come in the order the channel delivered them.
class DataChannelHandler {
 public:
  virtual ~DataChannelHandler() = default;
  // The channel reached the open state.
  virtual void onOpen(const std::shared_ptr<rtc::DataChannel>& /*channel*/) {}
  // One text message; `payload` is valid only during the call. `channel` is null when the channel was
  // dropped while the message waited for the main thread.
  virtual void onMessage(const std::shared_ptr<rtc::DataChannel>& channel, std::string_view payload) = 0;
  // The channel closed.
  virtual void onClose(const std::shared_ptr<rtc::DataChannel>& /*channel*/) {}
};

// The session's data-channel handlers, keyed by label. A channel whose label has no handler is still
// screened; its messages are then dropped. The session owns the registry and the handlers, so a handler
// may refer to its session plainly. Main thread only.
class DataChannelRegistry {
 public:
  // The size of the largest text message most channels accept; larger ones close the channel.
  static constexpr std::size_t kDefaultMaxTextBytes = 4096;

  // No bound of a channel's own on its screened messages that wait for the main thread: only the
  // session's shared budget applies.
  static constexpr std::size_t kNoOwnBound = 0;

  // Registers `handler` for `label`, replacing an earlier one. `maxTextBytes` and `maxUnhandled` (how
  // many screened messages of one channel may wait for the handler before another closes the channel)
  // apply to channels the session attaches from now on.
  void add(std::string label, std::shared_ptr<DataChannelHandler> handler,
           std::size_t maxTextBytes = kDefaultMaxTextBytes, std::size_t maxUnhandled = kNoOwnBound);
  [[nodiscard]] DataChannelHandler* find(std::string_view label) const;
  [[nodiscard]] std::size_t maxTextBytes(std::string_view label) const;
  [[nodiscard]] std::size_t maxUnhandled(std::string_view label) const;

 private:
  struct Route {
    std::shared_ptr<DataChannelHandler> handler;
    std::size_t maxTextBytes = kDefaultMaxTextBytes;
    std::size_t maxUnhandled = kNoOwnBound;
  };
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace varnex::runtime
