/*
 * Opens a session's files and clipboard channels, serves their messages, and builds the file
 * delivery to the viewer on demand. Each channel gets callbacks that reach the session only
 * through a weak pointer, so a channel never keeps its session alive and sees it as closed once it
 * is gone. Every files, clipboard and delivery message ticks the session before it is dispatched.
 * Display traffic is passed on unchanged to the next handler. The delivery is built on first use
 * and rebuilt only when the session's sender object changes.
 */
#include "runtime/transfer_channel_handlers.h"

#include "runtime/data_channel_text.h"
#include "runtime/peer_session.h"
#include "runtime/session_part_adapters.h"

namespace varnex::runtime {
namespace {

// A session that has already been released reads as closed; the other fields keep their defaults.
TransferConditions conditionsOf(const std::weak_ptr<PeerSession>& weak) {
  const auto session = weak.lock();
  if (!session) return {.closed = true};
  return {.closed = session->closed(),
          .approved = session->approved(),
          .authority = session->authority().has_value()};
}

// Closing a session that is already gone does nothing.
std::function<void(std::string_view)> closerOf(std::weak_ptr<PeerSession> weak) {
  return [weak = std::move(weak)](std::string_view reason) {
    if (const auto session = weak.lock()) session->close(std::string(reason));
  };
}

// The session's close and tick reach the receiver through these.
class ReceiverPart final : public FileReceiverPart {
 public:
  // Lets the session's revoke and close reach the file channel; close finishes at once.
  explicit ReceiverPart(std::shared_ptr<FileChannel> files) : files_(std::move(files)) {}
  void revoke() override { files_->revoke(); }
  QCoro::Task<> close() override {
    files_->close();
    co_return;
  }

 private:
  std::shared_ptr<FileChannel> files_;
};

class ExchangePart final : public ClipboardExchangePart {
 public:
  explicit ExchangePart(std::shared_ptr<ClipboardChannel> clipboard) : clipboard_(std::move(clipboard)) {}
  void expire(double now) override { clipboard_->expire(now); }
  void revoke() override { clipboard_->revoke(); }

 private:
  std::shared_ptr<ClipboardChannel> clipboard_;
};

}  // namespace

TransferChannelHandlers::TransferChannelHandlers(std::shared_ptr<ChannelHandlers> next)
    : next_(std::move(next)) {}

std::expected<void, session::ProtocolFailure> TransferChannelHandlers::enableFileReceiving(
    PeerSession& session, const std::filesystem::path& folder) {
  // A second call is refused too, which keeps the first channel.
  if (session.offer() || session.closed() || files_)
    return std::unexpected(session::ProtocolFailure::unavailable);
  // The receiver is opened first, so a folder that cannot be opened leaves the session untouched.
  auto receiver =
      transfer::FileReceiver::open(session.id(), folder, transfer::FileTransferDirection::mobileToMac, false);
  if (!receiver) return std::unexpected(session::ProtocolFailure::unavailable);
  auto files = std::make_shared<FileChannel>(std::shared_ptr<transfer::FileReceiver>(std::move(*receiver)),
                                             std::make_shared<DataChannelSlotText>(session.fileChannel()));
  // The callbacks are wired and `files_` is stored only after the session accepts the part; on
  // refusal the channel made here is simply dropped.
  if (auto opened = session.enableFileReceiving(std::make_shared<ReceiverPart>(files)); !opened)
    return std::unexpected(opened.error());
  const std::weak_ptr<PeerSession> weak = session.weak_from_this();
  files->conditions = [weak] { return conditionsOf(weak); };
  files->closeSession = closerOf(weak);
  files->onStatus = [weak](std::string_view text) {
    if (const auto live = weak.lock()) live->observer()->onStatus(std::string(text));
  };
  files_ = std::move(files);
  return {};
}

std::expected<void, session::ProtocolFailure> TransferChannelHandlers::enableClipboard(
    PeerSession& session, platform::HostPasteboard& pasteboard) {
  if (session.offer() || session.closed() || clipboard_)
    return std::unexpected(session::ProtocolFailure::unavailable);
  auto clipboard = std::make_shared<ClipboardChannel>(
      session.id(), pasteboard, std::make_shared<DataChannelSlotText>(session.clipboardChannel()));
  if (auto opened = session.enableClipboard(std::make_shared<ExchangePart>(clipboard)); !opened)
    return std::unexpected(opened.error());
  const std::weak_ptr<PeerSession> weak = session.weak_from_this();
  clipboard->conditions = [weak] { return conditionsOf(weak); };
  clipboard->closeSession = closerOf(weak);
  // Reads 0.0 once the session is gone.
  clipboard->uptime = [weak] {
    const auto live = weak.lock();
    return live ? live->uptime() : 0.0;
  };
  clipboard_ = std::move(clipboard);
  return {};
}

void TransferChannelHandlers::handleDisplayMessage(PeerSession& session, std::string_view payload) {
  // Without a next handler, display messages are dropped.
  if (next_) next_->handleDisplayMessage(session, payload);
}

void TransferChannelHandlers::sendDisplayList(PeerSession& session) {
  if (next_) next_->sendDisplayList(session);
}

void TransferChannelHandlers::handleFileMessage(PeerSession& session, std::string_view payload) {
  session.tick();
  if (files_) {
    files_->handleMessage(payload);
  } else if (!session.closed()) {
    session.close(std::string(transfer_status::kFileQueueExceeded));
  }
}

void TransferChannelHandlers::handleClipboardMessage(PeerSession& session, std::string_view payload) {
  session.tick();
  // Unlike file traffic, clipboard traffic with no channel is ignored after the tick.
  if (clipboard_) clipboard_->handleMessage(payload);
}

FileDelivery* TransferChannelHandlers::delivery(PeerSession& session) {
  const std::shared_ptr<FileDeliverySender>& made = session.fileSender();
  auto* host = dynamic_cast<HostFileDeliverySender*>(made.get());
  // Only a host sender on an open delivery channel can deliver; any other sender yields nullptr.
  if (host == nullptr || !session.deliveryChannel()) return nullptr;
  // The delivery is reused while the session still holds the same sender; a new sender replaces
  // it, dropping the old delivery.
  if (delivery_ && deliverySender_ == made.get()) return delivery_.get();
  // This shared_ptr aliases `made`: it points at the host's inner sender but keeps the whole
  // sender object alive.
  delivery_ = std::make_unique<FileDelivery>(session.id(),
                                             std::make_shared<DataChannelSlotText>(session.deliveryChannel()),
                                             std::shared_ptr<HostFileSender>(made, &host->sender()));
  deliverySender_ = made.get();
  const std::weak_ptr<PeerSession> weak = session.weak_from_this();
  delivery_->conditions = [weak]() -> DeliveryConditions {
    const auto live = weak.lock();
    if (!live) return {.closed = true, .localSelectionGrant = std::nullopt};
    const auto& authority = live->authority();
    return {.closed = live->closed(),
            .approved = live->approved(),
            .transportInterrupted = live->transportInterrupted(),
            .authority = authority.has_value(),
            .leaseLive = authority && !authority->revoked() && authority->deadline() > live->uptime(),
            .localSelectionGrant = live->localFileSelectionGrant()};
  };
  delivery_->storeLocalSelection = [weak](std::optional<std::string> grant) {
    if (const auto live = weak.lock()) live->setLocalFileSelectionGrant(std::move(grant));
  };
  delivery_->releaseInput = [weak] {
    if (const auto live = weak.lock()) live->releaseHeldInput();
  };
  delivery_->onFileTransfer = [weak](const HostFileTransferState& state) {
    if (const auto live = weak.lock()) live->observer()->onFileTransfer(state);
  };
  return delivery_.get();
}

void TransferChannelHandlers::handleDeliveryMessage(PeerSession& session, std::string_view payload) {
  session.tick();
  // The first delivery message builds the delivery when the session allows one; otherwise the
  // message is dropped.
  if (FileDelivery* files = delivery(session)) files->handleMessage(payload);
}

}  // namespace varnex::runtime
