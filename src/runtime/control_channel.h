#pragma once

#include "runtime/channel_session.h"
#include "runtime/input_sink.h"
#include "runtime/performance_channel.h"
#include "runtime/text_channel.h"
#include "session/input_message.h"
#include "session/liveness.h"
#include "session/mac_control.h"
#include "session/mac_control_reply.h"
#include "session/text_focus.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::runtime {

// What the workspace rules decided about an "activateApplication" or "showDock" action.
enum class WorkspaceDecision {
  proceed,  // the action goes on to the sink
  handled,  // the workspace took it over (a display switch began); the message ends here
};

// The session's side of "brevont.control.v1": every text message is one input message that passes the
// rate limit and the session's input lease before its action reaches the sink. Heartbeats carry the
// viewer's feature requests (capabilities, text focus, running applications). Replies go back as
// Mac-control replies, never queued: one that does not fit the channel is dropped.
//
// Owned by the live session, one per session, next to the performance channel it hands trackpad scroll
// and receipts to. Main thread only. The late completions it hands to the sink and the text-focus
// reports hold it weakly and do nothing once it is gone.
class ControlChannel {
 public:
  static constexpr std::size_t kMaxMessageBytes = 4096;
  static constexpr double kRateWindowSeconds = 1;
  static constexpr std::int64_t kMaxMessagesPerWindow = 500;
  // Replies wait only while no more than this is buffered, and are no longer than it.
  static constexpr std::uint64_t kMaxBufferedBytes = 65'536;

  // Feature requests carried in a heartbeat's `text`.
  static constexpr std::string_view kMacControlsRequest = "mac-controls-v1";
  static constexpr std::string_view kTextFocusRequest = "text-focus-v1";
  static constexpr std::string_view kTextFocusOffRequest = "text-focus-off-v1";
  static constexpr std::string_view kWorkspaceAppsRequest = "workspace-apps-v1";

  // `channel` is the control channel's sender (null when the session has none); `performance` receives
  // trackpad steps and receipt requests and must outlive this object.
  ControlChannel(ChannelSession session, std::shared_ptr<TextChannel> channel,
                 PerformanceChannel& performance);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // --- Callbacks the session installs ---
  // Ends the session with `reason` (the session's close). Required: without it a violation is ignored.
  std::function<void(std::string_view reason)> closeSession;
  // Input that reached the sink, or a heartbeat that was handled.
  std::function<void(const session::InputAction&)> onInput;
  // The viewer's pointer or a pressed button moved the desktop's pointer at `now`.
  std::function<void(double now)> noteViewerPointer;
  // Viewer input at `now` other than heartbeats and releases; always interactive here (see
  // PerformanceChannel::noteInput).
  std::function<void(double now, bool interactive)> noteInput;
  // The first "mac-controls-v1" heartbeat: the session opens its displays channel unless it has one.
  std::function<void()> openDisplayChannel;
  // A heartbeat asking for the running applications (the workspace rules answer it; no onInput).
  std::function<void(double now)> requestRunningApplications;
  // The workspace rules for "activateApplication" and "showDock", given the message's sequence. Without
  // them, no application list reached the viewer and no Dock display is known: both actions fail with
  // their issue.
  std::function<std::expected<WorkspaceDecision, session::MacControlIssue>(
      const session::InputAction& action, std::uint64_t sequence, double now)>
      checkWorkspaceAction;
  // An activation reached the sink; the workspace follows the application to its display.
  std::function<void(const std::string& bundleIdentifier, std::uint64_t sequence, double now)>
      applicationActivated;

  // One message of the channel, as screened and dispatched by the session.
  void handleMessage(std::string_view payload);
  // Sends one reply: false when the session is closed, the channel is not open, its buffer is over the
  // limit or the reply does not fit. Nothing is queued.
  bool sendControl(const session::MacControlReply& reply);
  // The text-focus report of the sink, while the viewer asked for it and holds a live lease.
  void sendTextFocus(const session::TextFocusSnapshot& focus);
  // A display switch stops text focus; the viewer asks again on the new display.
  void clearTextFocusRequest() { textFocusRequested_ = false; }

  // --- State ---
  // The frontmost application last reported to the viewer. The session's tick reports changes once the
  // capabilities went out, and updates these after each report it sent.
  struct FrontmostReport {
    bool observed = false;
    std::optional<std::string> lastApplicationID;
  };
  FrontmostReport frontmost;

  [[nodiscard]] bool sentControlCapabilities() const { return sentControlCapabilities_; }
  [[nodiscard]] bool textFocusRequested() const { return textFocusRequested_; }
  [[nodiscard]] std::uint64_t textFocusSequence() const { return textFocusSequence_; }
  [[nodiscard]] double rateStart() const { return rateStart_; }
  [[nodiscard]] std::int64_t rateCount() const { return rateCount_; }

 private:
  void handle(const session::InputMessage& message, const session::InputAction& action,
              const InputConditions& state, double now);
  void fail(const session::InputMessage& message, const InputFailure& failure);
  void close(std::string_view reason);
  void heartbeatRequests(const std::string& text, bool allowsControl);
  [[nodiscard]] InputSink::Completion lateIssue(std::uint64_t sequence);

  ChannelSession session_;
  std::shared_ptr<TextChannel> channel_;
  PerformanceChannel& performance_;
  double rateStart_;
  std::int64_t rateCount_ = 0;
  bool sentControlCapabilities_ = false;
  bool textFocusRequested_ = false;
  std::uint64_t textFocusSequence_ = 0;
  // Cleared when this object goes; late completions and focus reports check it first.
  session::Liveness liveness_;
};

}  // namespace varnex::runtime
