/*
 * Drives the sending of local files to the viewer over the delivery channel. An incoming message
 * is either an announcement or a reply passed to the HostFileSender. An announcement carries a
 * grant, export folder and pause support, which replace the stored ones; a different grant also
 * cancels any send made under the old one. sendFiles starts one coroutine that sends the paths in
 * order through the sender while sendTask_ holds its stop source; finishSend clears it and reports
 * the sender's state. Actions first read the session through the conditions callback, and the
 * shared Alive record lets the coroutine notice that the delivery was destroyed.
 */
#include "runtime/file_delivery.h"

#include "session/json.h"
#include "transfer/file_records.h"

#include <qcoro/qcorotask.h>

namespace varnex::runtime {

// alive_ is shared with each send coroutine, which reads the delivery through it instead of
// holding this; the destructor nulls it.
FileDelivery::FileDelivery(std::string sessionID, std::shared_ptr<TextChannel> channel,
                           std::shared_ptr<HostFileSender> sender)
    : sessionID_(std::move(sessionID)),
      channel_(std::move(channel)),
      sender_(std::move(sender)),
      alive_(std::make_shared<Alive>(Alive{this})) {}

FileDelivery::~FileDelivery() {
  alive_->delivery = nullptr;
  // Stops a running send; at its next file the coroutine sees the null pointer and ends without
  // calling finishSend.
  if (sendTask_) sendTask_->request_stop();
}

bool FileDelivery::canSendFiles() const {
  const DeliveryConditions now = state();
  // !sendTask_ allows one send at a time: sendFiles while a send runs does nothing.
  return !now.closed && now.approved && !now.transportInterrupted && grant_.has_value() && channel_ &&
         channel_->isOpen() && !sendTask_ && now.authority && now.leaseLive;
}

bool FileDelivery::beginLocalFileSelection() {
  // Fails when a choice already pinned a grant, so two overlapping choices cannot both pin one.
  if (!canSendFiles() || state().localSelectionGrant || !storeLocalSelection) return false;
  storeLocalSelection(grant_);
  if (releaseInput) releaseInput();
  return true;
}

bool FileDelivery::endLocalFileSelection() {
  const std::optional<std::string> held = state().localSelectionGrant;
  // held == grant_ compares the optionals, so a grant replaced by a new announcement while the
  // panel was open gives false, yet the choice still ends below.
  const bool result = held && held == grant_ && canSendFiles();
  if (storeLocalSelection) storeLocalSelection(std::nullopt);
  if (releaseInput) releaseInput();
  return result;
}

void FileDelivery::sendFiles(std::vector<std::filesystem::path> urls) {
  if (!canSendFiles() || !sender_ || !grant_ || urls.empty()) return;
  // Set before the coroutine starts, so canSendFiles rejects another send right away, even while
  // the first file is still being prepared.
  sendTask_.emplace();
  [](std::shared_ptr<Alive> alive, std::shared_ptr<HostFileSender> sender,
     std::vector<std::filesystem::path> files, std::optional<std::string> grant, bool supportsPause,
     std::stop_token stop) -> QCoro::Task<> {
    for (const auto& url : files) {
      FileDelivery* self = alive->delivery;
      if (self == nullptr) co_return;  // the session is gone: end without a word
      // Checked before each file: a closed session, a stop request or a grant changed by a new
      // announcement ends the loop at a file boundary and skips the remaining paths.
      if (self->state().closed || stop.stop_requested() || self->grant_ != grant) break;
      const bool delivered = co_await sender->send(url, grant, supportsPause, stop);
      if (!delivered) break;
    }
    // Runs after a normal end or a break, but not when the delivery is gone.
    if (FileDelivery* self = alive->delivery) self->finishSend();
  }(alive_, sender_, std::move(urls), grant_, supportsPause_, sendTask_->get_token());
}

void FileDelivery::finishSend() {
  sendTask_.reset();
  report();
}

void FileDelivery::report() {
  if (onFileTransfer && sender_) onFileTransfer(sender_->state());
}

void FileDelivery::cancelFileSend() {
  if (!sender_) return;
  if (sendTask_) sendTask_->request_stop();
  sender_->cancel();
}

void FileDelivery::toggleFileSendPause() {
  if (sender_) sender_->togglePause();
}

void FileDelivery::handleMessage(std::string_view payload) {
  const DeliveryConditions now = state();
  if (now.closed || !now.approved || !now.authority || !sender_) return;
  const auto announcement = transfer::FileReceiveAvailability::decode(payload, sessionID_);
  if (announcement && announcement->kind == transfer::FileReceiveAvailability::Kind::destination) {
    // A different grant stops the running send and cancels the sender's current file; the same
    // grant announced again leaves the send running.
    if (announcement->grantID != grant_) {
      if (sendTask_) sendTask_->request_stop();
      sender_->cancel();
    }
    grant_ = announcement->grantID;
    exportFolder_ = announcement->exportFolder;
    supportsPause_ = announcement->supportsPause.value_or(false);
    report();
    return;
  }
  // Anything not decoded as a destination announcement, malformed text included, goes to the
  // sender as a reply.
  sender_->receive(payload);
}

void FileDelivery::requestAvailability() {
  const DeliveryConditions now = state();
  if (!now.approved || now.closed || !channel_ || !channel_->isOpen()) return;
  transfer::FileReceiveAvailability request;
  request.sessionID = sessionID_;
  request.kind = transfer::FileReceiveAvailability::Kind::available;
  const auto text = session::encodeJson(request.toJson());
  if (!text) return;
  if (!channel_->sendText(*text)) {
    // Refused: the viewer announces itself when it opens the channel anyway.
  }
}

void FileDelivery::close() {
  if (sendTask_) sendTask_->request_stop();
  if (sender_) {
    sender_->cancel();
    sender_->close();
  }
  // With no grant, canSendFiles stays false until the viewer announces again.
  grant_.reset();
  exportFolder_.reset();
  // A choice under way stays the session's until the desktop's user ends it: the viewer's input stays
  // held off while the panel is open.
}

}  // namespace varnex::runtime
