// The session's front door for data-channel traffic: screening on the media library's thread, the
// pointer-packet queue, and the hop of screened messages to the main thread.
#include "platform/linux/main_thread.h"
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"

#include <string>
#include <utility>

namespace varnex::runtime {
namespace {

constexpr std::size_t kMaxPointerPacketBytes = 512;

}  // namespace

void PeerSession::attach(const std::shared_ptr<rtc::DataChannel>& channel) {
  const std::string label = channel->label();
  auto tap = std::make_unique<ChannelTap>(*this, channel, channels_.maxTextBytes(label),
                                          channels_.maxUnhandled(label));
  channel->registerObserver(tap.get());
  taps_.push_back(std::move(tap));
}

void PeerSession::detachAll() {
  for (auto& tap : taps_) tap->detach();
}

// Library thread. Touches nothing of the session but the permits and the pointer queue.
void PeerSession::receiveChannelMessage(const ChannelTap& tap, rtc::DataChannel& channel,
                                        const rtc::DataBuffer& message) {
  const std::string label = channel.label();
  if (message.binary && label == kPerformanceChannelLabel) {
    // A pointer sample that does not fit is dropped; the channel carries on.
    if (message.bytes.size() > kMaxPointerPacketBytes) return;
    bool startDrain = false;
    {
      std::lock_guard lock(pendingHover_->lock);
      startDrain = pendingHover_->append(message.bytes);
    }
    if (startDrain) {
      platform::postToMainThread(tap.session(), [first = tap.channel()](PeerSession& session) {
        session.drainPointerPackets(first);
      });
    }
    return;
  }

  const char* refusal = message.binary                              ? "a binary message"
                        : message.bytes.size() > tap.maxTextBytes() ? "a message over its size limit"
                        : !tap.admit()                              ? "too many of its messages waiting"
                                                                    : nullptr;
  if (refusal == nullptr && !ingressBudget_.try_acquire()) {
    tap.settle();
    refusal = "too many of the session's messages waiting";
  }
  if (refusal != nullptr) {
    // Rare, and it ends what the channel carries (the whole session for the control channel).
    qCWarning(connectionRouteLog, "Closing data channel %s: %s", label.c_str(), refusal);
    channel.close();
    return;
  }
  // The permits go back once the handler is done, whatever it did with the message. When the session is
  // gone before the job runs, the permits go with it (the taps live as long as the session).
  platform::postToMainThread(tap.session(), [label, payload = std::string(message.textView()),
                                        source = tap.channel(), held = &tap](PeerSession& session) {
    session.dispatchChannelMessage(label, payload, source);
    held->settle();
    session.ingressBudget_.release();
  });
}

void PeerSession::drainPointerPackets(const std::weak_ptr<rtc::DataChannel>& firstChannel) {
  std::vector<std::vector<std::uint8_t>> packets;
  {
    std::lock_guard lock(pendingHover_->lock);
    packets = pendingHover_->takeAll();
  }
  const auto first = firstChannel.lock();
  if (!performanceChannel_ || performanceChannel_ != first || packets.empty()) return;
  performance_->handlePointerPackets(packets);
}

}  // namespace varnex::runtime
