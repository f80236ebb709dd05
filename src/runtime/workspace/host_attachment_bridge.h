#pragma once

#include "attachments/attachment_records.h"
#include "rtc/data_channel.h"
#include "runtime/data_channel_registry.h"
#include "runtime/rendezvous.h"
#include "runtime/workspace/attachment_workspace.h"
#include "session/clock.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// The host's end of the attached-folder channel. The device announces a shared folder with a grant; the
// bridge checks it against this host and session, starts a loopback WebDAV workspace for it and reports
// the workspace's URL and the folder's name. Every stat, list and read of the workspace goes out as one
// request and comes back as one reply: one request in flight at a time, the rest queued (at most 16),
// 15 s for each reply. Any new announcement, the grant's expiry, a broken or late reply and the
// channel's close end the workspace.
//
// Made by the live session with its channel and registered as that channel's handler, with the limits
// below: the session screens every message (text only, at most 65,536 bytes, at most 8 waiting for the
// main thread) before the bridge sees it. Main thread only.
namespace varnex::runtime {

class HostAttachmentBridge final : public DataChannelHandler,
                                   public std::enable_shared_from_this<HostAttachmentBridge> {
 public:
  using Outcome = AttachmentWorkspace::Outcome;

  using WorkspaceHook =
      std::function<void(const std::optional<std::filesystem::path>&, const std::optional<std::string>&)>;

  // The session's screening of the channel: the largest text message (a full page of long names or a
  // 9,216-byte read reply, JSON-encoded, needs far more than the usual 4,096) and how many screened
  // messages may wait for the main thread before another closes the channel.
  static constexpr std::size_t kMaxInboundBytes = 65'536;
  static constexpr std::size_t kMaxUnhandled = 8;
  static constexpr std::int64_t kMaxQueued = 16;
  static constexpr double kReplyTimeout = 15;

  // `channel` is the session's own attachments channel; `wallClock` gives seconds since 1970.
  [[nodiscard]] static std::shared_ptr<HostAttachmentBridge> create(std::shared_ptr<rtc::DataChannel> channel,
                                                                    std::string hostID, std::string sessionID,
                                                                    session::Clock& timers,
                                                                    std::function<double()> wallClock);
  ~HostAttachmentBridge() override;
  HostAttachmentBridge(const HostAttachmentBridge&) = delete;
  HostAttachmentBridge& operator=(const HostAttachmentBridge&) = delete;

  // The outward report: (url, name) once a workspace listens, (none, none) each time one ends.
  void setWorkspaceHook(WorkspaceHook onWorkspace) { onWorkspace_ = std::move(onWorkspace); }
  // Called when a share is refused for its folder's name (one that could mislead or break a path), after
  // the no-workspace report, so that the owner learns why no folder appears: the grant's name, or later
  // the name the device gives the folder's root item.
  void setRefusalHook(std::function<void()> onRefused) { onRefused_ = std::move(onRefused); }
  // Stops the workspace, clears the grant, fails the pending request and reports no workspace.
  void endWorkspace();
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& channel() const { return channel_; }

  // Sets `closed`, ends the workspace and closes the channel.
  void close();

  // One folder request to the device; the workspace's request function.
  [[nodiscard]] QCoro::Task<Outcome> request(attachments::AttachmentRequest request);

  [[nodiscard]] const std::optional<attachments::AttachmentGrant>& grant() const { return grant_; }
  [[nodiscard]] const std::shared_ptr<AttachmentWorkspace>& workspace() const { return workspace_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] std::int64_t queued() const { return queued_; }

  // DataChannelHandler: the screened traffic of channels with this label. Only the session's own
  // channel counts; one the viewer opens under the same label is ignored.
  void onMessage(const std::shared_ptr<rtc::DataChannel>& channel, std::string_view payload) override;
  void onClose(const std::shared_ptr<rtc::DataChannel>& channel) override;

  // One inbound text message (public so that tests can drive it directly).
  void handleMessage(std::string_view text);

 private:
  using ReplyWaiter = Rendezvous<Outcome>;
  struct Pending {
    std::string id;
    std::shared_ptr<ReplyWaiter> waiter;
    std::int64_t sentAt = 0;  // uptime nanoseconds
  };

  HostAttachmentBridge(std::shared_ptr<rtc::DataChannel> channel, std::string hostID, std::string sessionID,
                       session::Clock& timers, std::function<double()> wallClock);
  void startWorkspace(const attachments::AttachmentGrant& grant);
  QCoro::Task<Outcome> sendOne(attachments::AttachmentRequest request);
  // Ends the workspace when the pending request has waited `kReplyTimeout`, or waits on for the rest.
  void checkReplyTimeout();
  static QCoro::Task<Outcome> forward(std::weak_ptr<HostAttachmentBridge> bridge,
                                      attachments::AttachmentRequest request);

  std::optional<attachments::AttachmentGrant> grant_;
  WorkspaceHook onWorkspace_;
  std::function<void()> onRefused_;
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
  // Armed while requests are answered, not once per request: a file's read is one request per 9,216
  // bytes, and a timer each would cost system calls on every piece.
  std::unique_ptr<session::Clock::Timer> replyTimeout_;
  std::unique_ptr<session::Clock::Timer> grantExpiry_;
};

// True when a shared folder's name may reach a status line or a mount name: at most 512 bytes and a
// plain item name by the rule received files follow (`session::isPlainItemName`).
[[nodiscard]] bool isShownFolderName(std::string_view name);

}  // namespace varnex::runtime
