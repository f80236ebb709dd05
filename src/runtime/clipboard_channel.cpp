/*
 * Answers each viewer clipboard request at once. The exchange runs it against the desktop
 * pasteboard, and the reply goes out as one JSON text message, or else the session closes.
 */
#include "runtime/clipboard_channel.h"

#include "session/json.h"

#include <vector>

namespace varnex::runtime {

// The three lambdas capture `pasteboard` by reference, which is why it must outlive the channel.
ClipboardChannel::ClipboardChannel(std::string sessionID, platform::HostPasteboard& pasteboard,
                                   std::shared_ptr<TextChannel> channel)
    : exchange_(
          std::move(sessionID), [&pasteboard] { return pasteboard.readItem(); },
          [&pasteboard] { return pasteboard.changeCount(); },
          [&pasteboard](const session::ClipboardPayload& payload, std::int64_t expected) {
            return pasteboard.writeItem(payload.mime(), payload.data(), expected);
          }),
      channel_(std::move(channel)) {}

void ClipboardChannel::handleMessage(std::string_view payload) {
  const TransferConditions now = conditions ? conditions() : TransferConditions{};
  if (now.closed || !now.approved || !now.authority) return;
  const std::optional<session::ClipboardRequest> request = session::ClipboardRequest::decode(payload);
  if (!request) return;
  const session::ClipboardReply reply = exchange_.consume(*request, uptime ? uptime() : 0);
  const auto text = session::encodeJson(reply.toJson());
  const auto end = [this](std::string_view reason) {
    if (closeSession) closeSession(reason);
  };
  // Order matters here: an unencodable or oversized reply counts as falling behind before the
  // channel is even checked. A missing channel or a failed send means the clipboard ended.
  if (!text || text->size() > kMaxReplyBytes) return end(transfer_status::kClipboardBehind);
  if (!channel_) return end(transfer_status::kClipboardEnded);
  if (channel_->bufferedAmount() > kMaxBufferedBytes) return end(transfer_status::kClipboardBehind);
  if (!channel_->sendText(*text)) return end(transfer_status::kClipboardEnded);
}

}  // namespace varnex::runtime
