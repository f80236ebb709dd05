#pragma once

#include "platform/pasteboard.h"
#include "runtime/clipboard_channel.h"
#include "runtime/file_channel.h"
#include "runtime/file_delivery.h"
#include "runtime/session_parts.h"
#include "session/protocol_failure.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

namespace varnex::runtime {

// The files and clipboard channels of one session: opens them on the session before its offer and
// serves their traffic; and the delivery of files to the viewer on the channel the viewer opens. The
// display channel's traffic goes on to `next`. One per session.
class TransferChannelHandlers final : public ChannelHandlers {
 public:
  explicit TransferChannelHandlers(std::shared_ptr<ChannelHandlers> next = nullptr);

  // Opens "brevont.files.v1" with a receiver that saves into `folder`. Fails as unavailable after the
  // offer or once closed; a folder that cannot be opened fails the same way, opening no channel.
  [[nodiscard]] std::expected<void, session::ProtocolFailure> enableFileReceiving(
      PeerSession& session, const std::filesystem::path& folder);
  // Opens "brevont.clipboard.v1" over `pasteboard`, which must outlive the session.
  [[nodiscard]] std::expected<void, session::ProtocolFailure> enableClipboard(
      PeerSession& session, platform::HostPasteboard& pasteboard);

  void handleDisplayMessage(PeerSession& session, std::string_view payload) override;
  void sendDisplayList(PeerSession& session) override;
  void handleFileMessage(PeerSession& session, std::string_view payload) override;
  void handleClipboardMessage(PeerSession& session, std::string_view payload) override;
  void handleDeliveryMessage(PeerSession& session, std::string_view payload) override;

  // Sending files to the viewer: present once the viewer opened its delivery channel and the session
  // made the sender for it.
  [[nodiscard]] FileDelivery* delivery(PeerSession& session);

  [[nodiscard]] FileChannel* files() const { return files_.get(); }
  [[nodiscard]] ClipboardChannel* clipboard() const { return clipboard_.get(); }

 private:
  std::shared_ptr<ChannelHandlers> next_;
  std::shared_ptr<FileChannel> files_;
  std::shared_ptr<ClipboardChannel> clipboard_;
  std::unique_ptr<FileDelivery> delivery_;
  const FileDeliverySender* deliverySender_ = nullptr;  // the session's sender `delivery_` was made for
};

}  // namespace varnex::runtime
