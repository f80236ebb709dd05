/*
 * Handles the host's end of the attachments channel: it turns the device's share announcements
 * into one AttachmentWorkspace at a time and carries that workspace's folder requests to the
 * device. handleMessage parses each inbound message; an announcement always ends the current
 * workspace and may start a new one, a reply must match the pending request's id, and anything
 * else closes the channel. `request` chains callers through `tail_` so that only one `sendOne` is
 * in flight, then checks the reply's shape. endWorkspace is the shared teardown, reached from a
 * new announcement, the grant's expiry, a broken or late reply and the close.
 */
#include "runtime/workspace/host_attachment_bridge.h"

#include "session/text.h"

#include <algorithm>

namespace varnex::runtime {

using attachments::AttachmentAnnouncement;
using attachments::AttachmentFailure;
using attachments::AttachmentGrant;
using attachments::AttachmentReply;
using attachments::AttachmentRequest;

bool isShownFolderName(std::string_view name) {
  return name.size() <= attachments::kMaxNameBytes && session::isPlainItemName(name);
}

std::shared_ptr<HostAttachmentBridge> HostAttachmentBridge::create(std::shared_ptr<rtc::DataChannel> channel,
                                                                   std::string hostID, std::string sessionID,
                                                                   session::Clock& timers,
                                                                   std::function<double()> wallClock) {
  // The constructor is private so every bridge is owned by a shared_ptr, which `weak_from_this` in
  // startWorkspace and sendOne needs.
  return std::shared_ptr<HostAttachmentBridge>(new HostAttachmentBridge(
      std::move(channel), std::move(hostID), std::move(sessionID), timers, std::move(wallClock)));
}

HostAttachmentBridge::HostAttachmentBridge(std::shared_ptr<rtc::DataChannel> channel, std::string hostID,
                                           std::string sessionID, session::Clock& timers,
                                           std::function<double()> wallClock)
    : hostID_(std::move(hostID)),
      sessionID_(std::move(sessionID)),
      channel_(std::move(channel)),
      timers_(timers),
      wallClock_(std::move(wallClock)) {}

HostAttachmentBridge::~HostAttachmentBridge() {
  // Stops the workspace's listener and connections with the bridge, without reporting to the
  // workspace hook.
  if (workspace_) workspace_->stop();
}

void HostAttachmentBridge::onMessage(const std::shared_ptr<rtc::DataChannel>& channel,
                                     std::string_view payload) {
  // Compares the channel object itself, so a null channel or another channel under the same label
  // is ignored.
  if (channel && channel == channel_) handleMessage(payload);
}

void HostAttachmentBridge::onClose(const std::shared_ptr<rtc::DataChannel>& channel) {
  if (channel == channel_) close();
}

void HostAttachmentBridge::close() {
  // Set first, so handleMessage and `request` refuse whatever arrives during and after the
  // teardown.
  closed_ = true;
  endWorkspace();
  channel_->close();
}

void HostAttachmentBridge::endWorkspace() {
  // `workspace_` is emptied before `stop` runs, so a second endWorkspace finds nothing left to
  // stop.
  if (auto workspace = std::exchange(workspace_, nullptr)) workspace->stop();
  grant_.reset();
  // Failing the waiter resumes the pending request, whose `finish` lets the next queued one go;
  // each queued request then fails in sendOne, because `grant_` is empty.
  if (auto pending = std::exchange(pending_, std::nullopt))
    pending->waiter->deliver(std::unexpected(AttachmentFailure::revoked));
  // Reported on every call, also when no workspace was running, such as an announcement that
  // replaces nothing.
  if (onWorkspace_) onWorkspace_(std::nullopt, std::nullopt);
}

void HostAttachmentBridge::handleMessage(std::string_view text) {
  if (closed_) return;
  // Parsed once: a read reply is some 12 KB of JSON, and every piece of a file comes as one.
  const auto json = session::parseJson(text);
  // Text that is not JSON closes the channel and with it the workspace.
  if (!json) {
    close();
    return;
  }
  // Every announcement, valid or not, first ends the current workspace, so a refused one leaves
  // none.
  if (auto announcement = AttachmentAnnouncement::fromJson(*json)) {
    endWorkspace();
    // The folder's name reaches status lines and mount names: it must be a plain item name as well.
    if (announcement->kind != "share" || !announcement->grant ||
        !announcement->grant->valid(hostID_, sessionID_, wallClock_()))
      return;
    if (!isShownFolderName(announcement->grant->name)) {
      // endWorkspace has already reported no workspace, so the refusal comes after that report.
      if (onRefused_) onRefused_();
      return;
    }
    startWorkspace(*announcement->grant);
    return;
  }
  if (auto reply = AttachmentReply::fromJson(*json)) {
    // A reply with nothing pending, or with another id, closes the channel; the matching one
    // empties `pending_` before its waiter gets the reply.
    if (pending_ && pending_->id == reply->id) {
      auto waiter = std::exchange(pending_, std::nullopt)->waiter;
      waiter->deliver(std::move(*reply));
    } else {
      close();
    }
    return;
  }
  close();
}

void HostAttachmentBridge::startWorkspace(const AttachmentGrant& grant) {
  // Set before the workspace exists, so every forwarded request is compared against this grant.
  grant_ = grant;
  std::weak_ptr<HostAttachmentBridge> weak = weak_from_this();
  auto workspace = AttachmentWorkspace::create(
      grant, [weak](AttachmentRequest request) { return forward(weak, std::move(request)); }, timers_,
      wallClock_);
  if (!workspace) {
    endWorkspace();
    return;
  }
  workspace_ = workspace;
  std::weak_ptr<AttachmentWorkspace> weakWorkspace = workspace;
  workspace->onReady = [weak, weakWorkspace, name = grant.name](const std::string& url) {
    auto self = weak.lock();
    // Only the current workspace may report its URL: one replaced before it became ready reports
    // nothing.
    if (!self || self->workspace_ != weakWorkspace.lock()) return;
    if (self->onWorkspace_) self->onWorkspace_(std::filesystem::path(url), name);
  };
  workspace->start();
  grantExpiry_ =
      timers_.after(session::ClockKind::wall, std::max(0.0, grant.expiresAt - wallClock_()), [weak, grant] {
        if (auto self = weak.lock(); self && self->grant_ && *self->grant_ == grant) self->endWorkspace();
      });
}

QCoro::Task<HostAttachmentBridge::Outcome> HostAttachmentBridge::forward(
    std::weak_ptr<HostAttachmentBridge> bridge, AttachmentRequest request) {
  // Held for the whole request: the close fails whatever waits, so this never outlives the session long.
  auto self = bridge.lock();
  if (!self) co_return std::unexpected(AttachmentFailure::revoked);
  co_return co_await self->request(std::move(request));
}

QCoro::Task<HostAttachmentBridge::Outcome> HostAttachmentBridge::request(AttachmentRequest request) {
  // Admission: a closed bridge, 16 requests already admitted, or a grant other than the current
  // one fails at once without queueing.
  if (closed_ || queued_ >= kMaxQueued || !grant_ || !(request.grant == *grant_))
    co_return std::unexpected(AttachmentFailure::revoked);
  // Keeps the bridge alive across the waits below.
  auto self = shared_from_this();
  ++queued_;
  // Taken before `request` is moved into sendOne.
  const bool rootStat = request.kind == "stat" && request.itemID == attachments::kRootID;
  // Each request takes the previous tail and waits for it: if A, B and C arrive together, B waits
  // on A's rendezvous and C on B's.
  auto previous = std::exchange(tail_, std::make_shared<Rendezvous<std::monostate>>());
  auto mine = tail_;
  if (previous) co_await previous->wait();
  auto outcome = co_await sendOne(std::move(request));
  // Runs exactly once on every path after sendOne; when the last admitted request ends, `tail_` is
  // dropped so the next one starts without waiting.
  const auto finish = [&] {
    --queued_;
    if (queued_ == 0) tail_.reset();
    mine->deliver(std::monostate{});  // the next admitted request may go now
  };
  if (!outcome) {
    finish();
    co_return outcome;
  }
  if (outcome->error) {
    finish();
    // An error stated by the device reaches the workspace as unavailable.
    co_return std::unexpected(AttachmentFailure::unavailable);
  }
  // A reply is broken when its item is invalid, its page holds more than kItemsPerPage items or an
  // invalid one, or its data exceeds kMaxReadBytes.
  const bool broken =
      (outcome->item && !outcome->item->valid()) ||
      (outcome->items && (outcome->items->size() > attachments::kItemsPerPage ||
                          std::any_of(outcome->items->begin(), outcome->items->end(),
                                      [](const auto& item) { return !item.valid(); }))) ||
      (outcome->data && outcome->data->size() > static_cast<std::size_t>(attachments::kMaxReadBytes));
  if (broken) {
    // A broken reply ends the whole workspace, not only this request.
    endWorkspace();
    finish();
    co_return std::unexpected(AttachmentFailure::invalid);
  }
  // The root item's name is the shared folder's name as the device states it again, and it reaches the
  // listing's root entry: it passes the rule the grant's name passed, and is refused as that one is.
  if (rootStat && outcome->item && !isShownFolderName(outcome->item->name)) {
    endWorkspace();
    finish();
    if (onRefused_) onRefused_();
    co_return std::unexpected(AttachmentFailure::invalid);
  }
  finish();
  co_return outcome;
}

QCoro::Task<HostAttachmentBridge::Outcome> HostAttachmentBridge::sendOne(AttachmentRequest request) {
  // Checked again at send time, because the request may have waited in the queue while the grant
  // was replaced, expired or the channel left the open state.
  if (closed_ || !grant_ || !(request.grant == *grant_) || !(grant_->expiresAt > wallClock_()) ||
      channel_->state() != rtc::DataChannelState::open)
    co_return std::unexpected(AttachmentFailure::revoked);
  const auto text = attachments::encode(request.toJson());
  if (!text) co_return std::unexpected(AttachmentFailure::invalid);
  auto waiter = std::make_shared<ReplyWaiter>();
  // `sentAt` uses uptime nanoseconds, so changes to the wall clock cannot shorten or stretch the
  // reply timeout.
  pending_ = Pending{request.id, waiter, timers_.nanoseconds(session::ClockKind::uptime)};
  if (!channel_->send(rtc::DataBuffer::text(*text))) {
    // Nothing went out, so nothing is pending and the timer is not armed.
    pending_.reset();
    co_return std::unexpected(AttachmentFailure::unavailable);
  }
  // One timer is shared by all requests: armed at 0 for request A, when A is answered at 10 s and
  // B sent at 12 s, the check at 15 s finds B waited 3 s and re-arms for 12 s.
  if (!replyTimeout_) {
    std::weak_ptr<HostAttachmentBridge> weak = weak_from_this();
    replyTimeout_ = timers_.after(session::ClockKind::uptime, kReplyTimeout, [weak] {
      if (auto self = weak.lock()) self->checkReplyTimeout();
    });
  }
  // Resumed by the matching reply, or with revoked by endWorkspace.
  co_return co_await waiter->wait();
}

void HostAttachmentBridge::checkReplyTimeout() {
  replyTimeout_.reset();
  // With nothing pending the timer stays unarmed until the next sendOne arms it.
  if (!pending_) return;
  const double waited =
      static_cast<double>(timers_.nanoseconds(session::ClockKind::uptime) - pending_->sentAt) / 1e9;
  if (waited >= kReplyTimeout) {
    // A late reply ends the workspace, which fails the pending request with revoked.
    endWorkspace();
    return;
  }
  std::weak_ptr<HostAttachmentBridge> weak = weak_from_this();
  replyTimeout_ = timers_.after(session::ClockKind::uptime, kReplyTimeout - waited, [weak] {
    if (auto self = weak.lock()) self->checkReplyTimeout();
  });
}

}  // namespace varnex::runtime
