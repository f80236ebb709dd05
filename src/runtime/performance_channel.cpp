/*
 * Handles the viewer's traffic on the performance channel and answers it. Pointer packets are
 * rate-limited per window, decoded, checked by the session's authority and injected through the
 * sink. Stream feedback is throttled and kept, and receipts are sent sparingly. Session state is
 * read through ChannelSession on each call, and the results go back through the callbacks the
 * session installs.
 */
#include "runtime/performance_channel.h"

#include "session/input_receipt.h"
#include "session/json.h"

#include <algorithm>
#include <utility>

namespace varnex::runtime {

// scroll_ is built from session_, which is declared, and so initialised, before it. The first rate
// window starts at construction.
PerformanceChannel::PerformanceChannel(ChannelSession session, std::shared_ptr<TextChannel> channel)
    : session_(std::move(session)),
      channel_(std::move(channel)),
      scroll_(session_),
      pointerRateStart_(session_.timers.uptime()) {}

bool PerformanceChannel::acceptsPointer(const InputConditions& state) const {
  return !state.closed && state.approved && !state.transportInterrupted && state.controlChannelOpen &&
         !state.displaySwitching && !state.choosingLocalFile && session_.authority.has_value();
}

void PerformanceChannel::handlePointerPackets(std::span<const std::vector<std::uint8_t>> packets) {
  // For example, with 230 of the 240 packets already counted in the window, a batch of 20 keeps
  // only its newest 10. The count resets once a full second has passed since the window began.
  if (!acceptsPointer(session_.state())) return;
  const double now = session_.timers.uptime();
  if (now - pointerRateStart_ >= kPointerWindowSeconds) {
    pointerRateStart_ = now;
    pointerRateCount_ = 0;
  }
  if (pointerRateCount_ >= kMaxPointerPacketsPerWindow) return;
  // Only the newest packets that fit the window are worth decoding: older positions are superseded.
  const auto room = static_cast<std::size_t>(kMaxPointerPacketsPerWindow - pointerRateCount_);
  const auto kept = packets.last(std::min(room, packets.size()));

  // The authority is updated on a copy, which is stored back only if some sample produced an
  // action. Every kept packet counts against the rate, whether it decodes or not.
  auto authority = *session_.authority;
  std::optional<session::InputAction> latest;
  for (const auto& packet : kept) {
    ++pointerRateCount_;
    const auto sample = session::PointerSample::decode(
        std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    if (!sample) continue;
    if (auto action = authority.acceptPointer(*sample, now)) latest = std::move(*action);
  }
  if (!latest) return;
  session_.authority = std::move(authority);
  // A refused action triggers no pointer handoff, no input note and no onInput.
  if (!session_.sink.handle(*latest)) return;

  if (noteViewerPointer) noteViewerPointer(now);
  const bool interactive = capturedCursorVisible ? capturedCursorVisible() : true;
  if (noteInput) noteInput(now, interactive);
  if (onInput) onInput(*latest);
}

void PerformanceChannel::handleStreamFeedback(std::string_view payload) {
  const auto state = session_.state();
  if (!state.approved || state.closed) return;
  const double now = session_.timers.uptime();
  // Sooner than this after the last accepted report is dropped, not queued: the next one is as good.
  if (now - feedbackTime_ < kFeedbackSpacingSeconds) return;
  auto feedback = session::StreamFeedback::decode(payload);
  if (!feedback || !feedback->isValid(session_.id)) return;
  // The cursor answer is read before and after the feedback is replaced, so
  // onCapturedCursorPreference fires only on a change. Without capturedCursorVisible, the feedback
  // is kept but nothing is reported.
  const auto cursorBefore = capturedCursorVisible ? std::optional(capturedCursorVisible()) : std::nullopt;
  feedbackTime_ = now;
  streamFeedback_ = std::move(*feedback);
  if (!cursorBefore) return;
  const bool cursorAfter = capturedCursorVisible();
  if (cursorAfter != *cursorBefore && onCapturedCursorPreference) onCapturedCursorPreference(cursorAfter);
}

void PerformanceChannel::sendInputReceipt(const session::InputMessage& message, double now) {
  // Only an explicit true is acknowledged. lastInputReceipt_ starts at minus infinity, so the
  // first receipt passes the spacing check, and it advances only once the text has encoded.
  if (message.requestReceipt != true) return;
  if (now - lastInputReceipt_ < kReceiptSpacingSeconds) return;
  if (!channel_ || !channel_->isOpen() || channel_->bufferedAmount() >= kReceiptBufferLimit) return;
  const auto text = session::encodeJson(session::InputReceipt::make(session_.id, message.sequence).toJson());
  if (!text) return;
  lastInputReceipt_ = now;
  (void)channel_->sendText(*text);
}

}  // namespace varnex::runtime
