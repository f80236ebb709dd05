#pragma once

#include "attachments/attachment_records.h"
#include "rtc/data_channel.h"
#include "runtime/rendezvous.h"
#include "runtime/session_parts.h"
#include "runtime/workspace/attachment_workspace.h"
#include "session/clock.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <variant>

// The host's end of the attached-folder channel. The device announces a shared folder with a grant; the
// bridge checks it against this host and session, starts a loopback WebDAV workspace for it and reports
// the workspace's URL and the folder's name. Every stat, list and read of the workspace goes out as one
// request and comes back as one reply: one request in flight at a time, the rest queued (at most 16),
// 15 s for each reply. Any new announcement, the grant's expiry, a broken or late reply and the
// channel's close end the workspace.
//
// Created by the live session with its channel; it is the channel's observer. Main thread only, except
// `onMessage`, which runs on the media library's thread and only screens the message (binary, size, one
// of 8 permits) before handing a copy to the main thread.
namespace varnex::runtime {

class HostAttachmentBridge final : public AttachmentBridge,
                                   public rtc::DataChannelObserver,
                                   public std::enable_shared_from_this<HostAttachmentBridge> {
 public:
  using Outcome = AttachmentWorkspace::Outcome;

  static constexpr std::size_t kMaxInboundBytes = 65'536;
  static constexpr std::ptrdiff_t kIngressPermits = 8;
  static constexpr std::int64_t kMaxQueued = 16;
  static constexpr double kReplyTimeout = 15;

  // Registers itself as the channel's observer. `wallClock` gives seconds since 1970.
  [[nodiscard]] static std::shared_ptr<HostAttachmentBridge> create(std::shared_ptr<rtc::DataChannel> channel,
                                                                    std::string hostID, std::string sessionID,
                                                                    session::Clock& timers,
                                                                    std::function<double()> wallClock);
  ~HostAttachmentBridge() override;
  HostAttachmentBridge(const HostAttachmentBridge&) = delete;
  HostAttachmentBridge& operator=(const HostAttachmentBridge&) = delete;

  // AttachmentBridge
  void setWorkspaceHook(WorkspaceHook onWorkspace) override { onWorkspace_ = std::move(onWorkspace); }
  void markClosed() override { closed_ = true; }
  void endWorkspace() override;
  [[nodiscard]] std::shared_ptr<rtc::DataChannel> channel() const override { return channel_; }

  // Sets `closed`, ends the workspace and closes the channel.
  void close();

  // One folder request to the device; the workspace's request function.
  [[nodiscard]] QCoro::Task<Outcome> request(attachments::AttachmentRequest request);

  [[nodiscard]] const std::optional<attachments::AttachmentGrant>& grant() const { return grant_; }
  [[nodiscard]] const std::shared_ptr<AttachmentWorkspace>& workspace() const { return workspace_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] std::int64_t queued() const { return queued_; }

  // rtc::DataChannelObserver
  void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& message) override;
  void onStateChange(rtc::DataChannel& channel, rtc::DataChannelState state) override;

  // One inbound text message, on the main thread (public so that tests can drive it directly).
  void handleMessage(std::string_view text);

 private:
  using ReplyWaiter = Rendezvous<Outcome>;
  struct Pending {
    std::string id;
    std::shared_ptr<ReplyWaiter> waiter;
  };

  HostAttachmentBridge(std::shared_ptr<rtc::DataChannel> channel, std::string hostID, std::string sessionID,
                       session::Clock& timers, std::function<double()> wallClock);
  void startWorkspace(const attachments::AttachmentGrant& grant);
  QCoro::Task<Outcome> sendOne(attachments::AttachmentRequest request);
  static QCoro::Task<Outcome> forward(std::weak_ptr<HostAttachmentBridge> bridge,
                                      attachments::AttachmentRequest request);

  std::optional<attachments::AttachmentGrant> grant_;
  WorkspaceHook onWorkspace_;
  const std::string hostID_;
  const std::string sessionID_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  session::Clock& timers_;
  const std::function<double()> wallClock_;
  std::shared_ptr<AttachmentWorkspace> workspace_;
  std::optional<Pending> pending_;
  std::shared_ptr<Rendezvous<std::monostate>> tail_;  // finishes when the newest admitted request ends
  std::int64_t queued_ = 0;
  bool closed_ = false;
  std::counting_semaphore<kIngressPermits> ingress_{kIngressPermits};
  std::unique_ptr<session::Clock::Timer> replyTimeout_;
  std::unique_ptr<session::Clock::Timer> grantExpiry_;
};

// True when a shared folder's name may reach a status line or a mount name: 1 to 512 bytes, not "." or
// "..", without "/", "\" and without control or format characters (Unicode Cc and Cf).
[[nodiscard]] bool isShownFolderName(std::string_view name);

}  // namespace varnex::runtime
