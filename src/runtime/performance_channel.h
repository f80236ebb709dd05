#pragma once

#include "runtime/channel_session.h"
#include "runtime/input_sink.h"
#include "runtime/scroll_playback.h"
#include "runtime/text_channel.h"
#include "session/input_message.h"
#include "session/stream_feedback.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnex::runtime {

// The session's side of "varnex.performance.v1", the unordered channel without retransmissions: the
// viewer's pointer samples (binary) and stream feedback (text) coming in, input receipts going out.
// It also paces the trackpad scroll steps of the control channel, whose replay shares this channel's
// concern: low latency without bursts.
//
// Owned by the live session, one per session, created with the session. Main thread only: the session
// screens the channel's messages on the media library's thread and hands them over here.
class PerformanceChannel {
 public:
  static constexpr double kPointerWindowSeconds = 1;
  static constexpr std::int64_t kMaxPointerPacketsPerWindow = 240;
  static constexpr double kFeedbackSpacingSeconds = 0.5;
  static constexpr double kReceiptSpacingSeconds = 0.25;
  // A receipt goes only while fewer bytes than this wait in the channel's buffer.
  static constexpr std::uint64_t kReceiptBufferLimit = 2048;

  // `channel` is the performance channel's sender; null when the session has none.
  PerformanceChannel(ChannelSession session, std::shared_ptr<TextChannel> channel);
  PerformanceChannel(const PerformanceChannel&) = delete;
  PerformanceChannel& operator=(const PerformanceChannel&) = delete;

  // --- Callbacks the session installs (each optional) ---
  // Input that reached the sink.
  std::function<void(const session::InputAction&)> onInput;
  // The viewer's pointer moved the desktop's pointer at `now` (the session's pointer handoff).
  std::function<void(double now)> noteViewerPointer;
  // Viewer input at `now`: the session slows bulk transfers for it and, when `interactive`, ends the
  // viewer's reading-idle time (with its resolution check). Pointer samples are interactive only while
  // the captured frames show the cursor.
  std::function<void(double now, bool interactive)> noteInput;
  // Whether the captured frames show the cursor now; it depends on the stream feedback kept here.
  std::function<bool()> capturedCursorVisible;
  // The answer of `capturedCursorVisible` changed with new stream feedback.
  std::function<void(bool visible)> onCapturedCursorPreference;

  // --- Traffic ---
  // Binary packets of one drained batch, oldest first. At most 240 are processed per one-second window;
  // of a batch only the newest that fit are decoded, and only the latest accepted position is injected.
  void handlePointerPackets(std::span<const std::vector<std::uint8_t>> packets);
  // One text message of the channel: the viewer's stream feedback, kept at most every 0.5 s.
  void handleStreamFeedback(std::string_view payload);
  // Acknowledges a control message that asked for it: at most every 0.25 s, never queued.
  void sendInputReceipt(const session::InputMessage& message, double now);

  // --- Trackpad scroll replay (see ScrollPlayback) ---
  [[nodiscard]] std::expected<void, InputFailure> scheduleScroll(const session::TrackpadScrollAction& action,
                                                                 std::optional<double> intervalMilliseconds,
                                                                 std::int64_t geometryRevision, double now) {
    return scroll_.schedule(action, intervalMilliseconds, geometryRevision, now);
  }
  // Also for the session's close, display switches and network interruptions.
  void stopScrollPlayback() { scroll_.stop(); }

  // --- State ---
  [[nodiscard]] const std::optional<session::StreamFeedback>& streamFeedback() const {
    return streamFeedback_;
  }
  [[nodiscard]] double feedbackTime() const { return feedbackTime_; }
  [[nodiscard]] double pointerRateStart() const { return pointerRateStart_; }
  [[nodiscard]] std::int64_t pointerRateCount() const { return pointerRateCount_; }
  [[nodiscard]] double lastInputReceipt() const { return lastInputReceipt_; }
  [[nodiscard]] const ScrollPlayback& scrollPlayback() const { return scroll_; }

 private:
  [[nodiscard]] bool acceptsPointer(const InputConditions& state) const;

  ChannelSession session_;
  std::shared_ptr<TextChannel> channel_;
  ScrollPlayback scroll_;
  double pointerRateStart_;
  std::int64_t pointerRateCount_ = 0;
  double lastInputReceipt_ = -std::numeric_limits<double>::infinity();
  double feedbackTime_ = 0;
  std::optional<session::StreamFeedback> streamFeedback_;
};

}  // namespace varnex::runtime
