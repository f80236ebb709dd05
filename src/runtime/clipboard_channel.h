#pragma once

#include "platform/pasteboard.h"
#include "runtime/file_channel.h"
#include "runtime/text_channel.h"
#include "session/clipboard_exchange.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnex::runtime {

// The session's side of "brevont.clipboard.v1": each request of the viewer is answered at once by the
// clipboard exchange against the desktop's clipboard. A reply that cannot go out whole, or a channel that
// falls behind, ends the session: the viewer would otherwise wait on a reply that never comes.
//
// Owned by the live session; main thread only, like the clipboard itself.
class ClipboardChannel {
 public:
  static constexpr std::size_t kMaxReplyBytes = 16'384;
  static constexpr std::uint64_t kMaxBufferedBytes = 65'536;

  // `pasteboard` must outlive the channel; `channel` may be null (then every reply ends the session).
  ClipboardChannel(std::string sessionID, platform::HostPasteboard& pasteboard,
                   std::shared_ptr<TextChannel> channel);

  // Required: the session's state now, its close and its uptime clock (seconds).
  std::function<TransferConditions()> conditions;
  std::function<void(std::string_view reason)> closeSession;
  std::function<double()> uptime;

  // One message as received (JSON text). A message before approval, without the input lease or that
  // is not a clipboard request is ignored.
  void handleMessage(std::string_view payload);
  // The session's tick: drops a transfer whose time ran out.
  void expire(double now) { exchange_.expire(now); }
  // Ends clipboard access for good.
  void revoke() { exchange_.close(); }

 private:
  session::ClipboardExchange exchange_;
  std::shared_ptr<TextChannel> channel_;
};

}  // namespace varnex::runtime
