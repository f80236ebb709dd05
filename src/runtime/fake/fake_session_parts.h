/*
 * In-memory implementations of the session's input sink, audio device, file sender, clipboard,
 * file receiver, channel handlers and activities. Each counts or stores its calls in public fields
 * for a test to read. Several also append a "part.operation" line to a shared EventLog, so one log
 * made by the test and handed to every part shows the order of a teardown across parts. Their
 * results are fixed, or set by the test through public fields.
 */
#pragma once

#include "runtime/input_sink.h"
#include "runtime/session_parts.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// In-memory stand-ins for the parts a live session uses. Each records what the session asked of it, in
// a log that several parts can share, so a test can read the order of a whole teardown.
namespace varnex::runtime {

// Steps in the order they happened, as "part.operation" texts. Main thread, except where a part says so.
struct EventLog {
  // Entries are appended in call order. The vector is not guarded by a lock.
  std::vector<std::string> entries;
  void add(std::string entry) { entries.push_back(std::move(entry)); }
};

class RecordingInputSink final : public InputSink {
 public:
  // By default the sink gets a log of its own that no other part shares.
  explicit RecordingInputSink(std::shared_ptr<EventLog> log = std::make_shared<EventLog>())
      : log_(std::move(log)) {}

  [[nodiscard]] std::expected<void, InputFailure> handle(const session::InputAction& action,
                                                         Completion) override {
    handled.push_back(action);
    return {};
  }
  void releaseAll() override {
    ++releaseAllCalls;
    log_->add("sink.releaseAll");
  }
  [[nodiscard]] session::MacControlReply capabilities(const std::string& sessionID) override {
    return session::MacControlReply::makeCapabilities(sessionID, {}, {}, false, frontmost);
  }
  [[nodiscard]] std::optional<session::MacApplication> frontmostApplication() override { return frontmost; }
  void startTextFocus(FocusEmit) override { log_->add("sink.startTextFocus"); }
  void stopTextFocus() override { log_->add("sink.stopTextFocus"); }
  // Every display move succeeds, so a DisplayChannel using this sink never refuses a switch
  // because of the input sink.
  bool moveToDisplay(std::uint32_t) override { return true; }

  std::vector<session::InputAction> handled;
  int releaseAllCalls = 0;
  std::optional<session::MacApplication> frontmost;

 private:
  std::shared_ptr<EventLog> log_;
};

// The audio device: makes a factory around the library's (or declines), records invalidation.
class FakeDesktopAudioDevice final : public DesktopAudioDevice {
 public:
  explicit FakeDesktopAudioDevice(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  [[nodiscard]] std::shared_ptr<rtc::PeerConnectionFactory> makeFactory(
      std::unique_ptr<rtc::PeerConnectionFactory> library) override {
    ++makeFactoryCalls;
    // When declining, the library factory passed in is destroyed on return, since only its
    // unique_ptr held it.
    if (declinesFactory) return nullptr;
    std::shared_ptr<rtc::PeerConnectionFactory> made = std::move(library);
    // Kept as a weak_ptr, so a test can check whether the session still holds the factory without
    // keeping it alive itself.
    madeFactory = made;
    return made;
  }
  [[nodiscard]] rtc::AudioSink receivedAudioSink() override {
    // The sink captures its own reference to the counter, so it stays usable after the device is
    // destroyed. The mutex guards the count between the sink's caller and receivedSamples. Only
    // the number of samples is kept, not their values.
    return [received = received_](std::span<const std::int16_t> samples) {
      std::lock_guard lock(received->mutex);
      received->samples += samples.size();
    };
  }
  void invalidate() override {
    ++invalidateCalls;
    log_->add("audio.invalidate");
  }

  [[nodiscard]] std::size_t receivedSamples() const {
    std::lock_guard lock(received_->mutex);
    return received_->samples;
  }

  bool declinesFactory = false;
  int makeFactoryCalls = 0;
  int invalidateCalls = 0;
  std::weak_ptr<rtc::PeerConnectionFactory> madeFactory;

 private:
  struct Received {
    mutable std::mutex mutex;
    std::size_t samples = 0;
  };
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

class FakeFileDeliverySender final : public FileDeliverySender {
 public:
  FakeFileDeliverySender(std::shared_ptr<EventLog> log, std::shared_ptr<rtc::DataChannel> deliveryChannel)
      : channel(std::move(deliveryChannel)), log_(std::move(log)) {}

  void setHooks(StateHook stateHook, PaceHook paceHook) override {
    onState = std::move(stateHook);
    pace = std::move(paceHook);
  }
  [[nodiscard]] HostFileTransferState state() const override { return current; }
  // cancel and close only log; current keeps whatever state was last simulated.
  void cancel() override { log_->add("fileSender.cancel"); }
  void close() override { log_->add("fileSender.close"); }

  // The transfer's side: a state change the sender reports.
  void simulateState(HostFileTransferState state) {
    // The state is stored before the hook runs, so a hook that reads state() sees the new value.
    // Without hooks set, the state is only stored.
    current = std::move(state);
    if (onState) onState(current);
  }

  std::shared_ptr<rtc::DataChannel> channel;
  HostFileTransferState current;
  StateHook onState;
  PaceHook pace;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeClipboardExchange final : public ClipboardExchangePart {
 public:
  explicit FakeClipboardExchange(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // Each expiry time is kept in call order, with no log entry.
  void expire(double now) override { expiredAt.push_back(now); }
  void revoke() override {
    revoked = true;
    log_->add("clipboard.revoke");
  }

  std::vector<double> expiredAt;
  bool revoked = false;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeFileReceiver final : public FileReceiverPart {
 public:
  explicit FakeFileReceiver(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void revoke() override { log_->add("fileReceiver.revoke"); }
  [[nodiscard]] QCoro::Task<> close() override {
    log_->add("fileReceiver.close");
    co_return;
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// What arrived on each served channel, with its label.
class RecordingChannelHandlers final : public ChannelHandlers {
 public:
  struct Message {
    std::string handler;
    std::string payload;
  };

  void handleDisplayMessage(PeerSession&, std::string_view payload) override { record("display", payload); }
  // Only counted; nothing is added to messages.
  void sendDisplayList(PeerSession&) override { ++displayListRequests; }
  void handleFileMessage(PeerSession&, std::string_view payload) override { record("file", payload); }
  void handleClipboardMessage(PeerSession&, std::string_view payload) override {
    record("clipboard", payload);
  }
  void handleDeliveryMessage(PeerSession&, std::string_view payload) override { record("delivery", payload); }

  [[nodiscard]] std::vector<std::string> payloadsOf(std::string_view handler) const {
    std::vector<std::string> out;
    // Filters by the label that record stored, keeping arrival order.
    for (const auto& message : messages)
      if (message.handler == handler) out.push_back(message.payload);
    return out;
  }

  std::vector<Message> messages;
  int displayListRequests = 0;

 private:
  void record(std::string handler, std::string_view payload) {
    messages.push_back({std::move(handler), std::string(payload)});
  }
};

class FakeSessionActivities final : public SessionActivities {
 public:
  explicit FakeSessionActivities(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  void startPerformanceTask(PeerSession&, std::stop_token stop) override {
    ++performanceTasksStarted;
    log_->add("activities.startPerformanceTask");
    // Registers a callback that logs "activities.performanceTaskStopped" once stop is requested on
    // the token; if stop was already requested, std::stop_callback runs it at once here. A later
    // start replaces the callback and deregisters the former one, so only the latest task's stop
    // is logged.
    cancellation_.emplace(std::move(stop), Logger{log_});
  }
  void recordNetworkUsage(PeerSession&) override { log_->add("activities.recordNetworkUsage"); }

  int performanceTasksStarted = 0;

 private:
  struct Logger {
    std::shared_ptr<EventLog> log;
    void operator()() const { log->add("activities.performanceTaskStopped"); }
  };
  std::shared_ptr<EventLog> log_;
  std::optional<std::stop_callback<Logger>> cancellation_;
};

}  // namespace varnex::runtime
