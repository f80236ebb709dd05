/*
 * Test doubles for the peer-connection interfaces. A FakePeerConnectionFactory hands out
 * FakePeerConnections and fake media sources, and keeps handles to them so a test can reach them
 * later. Each FakePeerConnection holds its FakeRtpTransceivers and FakeDataChannels in public
 * vectors. A test drives a session in three ways: it sets the public knobs (SDP text, one-shot
 * failures, refusal counters), calls the `simulate...` hooks, and reads the public record fields.
 * The connection's completions wait in one FIFO queue until the test drains it.
 */
#pragma once

#include "rtc/peer_connection.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// In-memory stand-ins for the peer-connection layer. They keep what was asked of them for a test to
// read, and `simulate...` hooks play the library's and the remote peer's side. Completions are queued
// and delivered when the test calls `FakePeerConnection::runPending()`, so a test can stop at any step.
namespace varnex::rtc {

// A data channel whose label, ordering and retransmit limit come straight from the DataChannelInit
// it was built with, so a test can check what options the code under test asked for.
class FakeDataChannel final : public DataChannel {
 public:
  // The default state is `connecting`, so a test must move the channel to open with simulateState
  // before the code under test sees it usable.
  FakeDataChannel(std::string label, DataChannelInit init,
                  DataChannelState state = DataChannelState::connecting);

  // Returns a copy of the label, not a reference to the member.
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool ordered() const override { return init_.ordered; }
  [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const override { return init_.maxRetransmits; }
  [[nodiscard]] DataChannelState state() const override { return state_; }
  // Reports whatever setBufferedAmount last stored. It starts at 0, so flow-control code sees an
  // empty buffer unless a test raises it.
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return bufferedAmount_; }
  [[nodiscard]] std::expected<void, RtcError> send(const DataBuffer& message) override;
  void close() override;
  void registerObserver(DataChannelObserver* observer) override;
  // Only clears the pointer. Messages or state changes simulated afterwards have no observer to
  // reach.
  void unregisterObserver() override { observer_ = nullptr; }

  // The remote side and the library.
  void simulateMessage(const DataBuffer& message);  // the screening hook, called at once
  void simulateState(DataChannelState state);       // updates the state and tells the observer
  // Lets a test fake a backed-up send buffer, for example 1 MiB, to exercise code that holds back
  // while bufferedAmount is high.
  void setBufferedAmount(std::uint64_t amount) { bufferedAmount_ = amount; }

  // Public record for the test to read. It sits next to closeCalls so a test can assert both what
  // was sent and how often close ran.
  std::vector<DataBuffer> sent;
  int closeCalls = 0;

 private:
  std::string label_;
  DataChannelInit init_;
  DataChannelState state_;
  std::uint64_t bufferedAmount_ = 0;
  DataChannelObserver* observer_ = nullptr;
  bool everObserved_ = false;
  std::vector<DataBuffer> early_;
};

// A video source that stores each setting it receives in a public field instead of encoding
// anything.
class FakeVideoSource final : public VideoSource {
 public:
  bool pushFrame(const VideoFrameView& frame) override;
  void setOutputSize(int width, int height) override;
  // Always returns true and keeps the value. Through this fake, a caller never sees a bitrate
  // refused.
  [[nodiscard]] bool setMaximumBitrate(std::uint32_t bitsPerSecond) override {
    maximumBitrate = bitsPerSecond;
    return true;
  }
  void setMaximumFrameRate(double framesPerSecond) override { maximumFrameRate = framesPerSecond; }
  // Counts requests only. A test compares the count before and after, for example that one loss
  // report led to exactly one request.
  void requestKeyFrame() override { ++keyFrameRequests; }
  // Returns the value last passed to setCounters, or a default-constructed EncoderCounters before
  // that.
  [[nodiscard]] EncoderCounters counters() const override { return counters_; }

  int pushedFrames = 0;
  int outputWidth = 0;
  int outputHeight = 0;
  // Stays empty until the first setMaximumBitrate, so a test can tell "never set" apart from any
  // value.
  std::optional<std::uint32_t> maximumBitrate;
  std::optional<double> maximumFrameRate;
  int keyFrameRequests = 0;
  void setCounters(EncoderCounters counters) { counters_ = counters; }

 private:
  EncoderCounters counters_;
};

// An audio source that keeps a running sample count for tests to read.
class FakeAudioSource final : public AudioSource {
 public:
  bool pushPcm(std::span<const std::int16_t> interleaved) override;
  std::size_t pushedSamples = 0;
};

// A transceiver whose negotiated state (mid, current direction) changes only through
// simulateNegotiated. Its configuration setters either record the write or refuse it according to
// the public knobs.
class FakeRtpTransceiver final : public RtpTransceiver {
 public:
  // The codec list given here is what codecPreferences returns until setCodecPreferences succeeds.
  FakeRtpTransceiver(MediaKind kind, TransceiverInit init, std::vector<RtpCodec> codecs);

  [[nodiscard]] MediaKind kind() const override { return kind_; }
  // Empty until simulateNegotiated supplies a mid, as with an unnegotiated transceiver.
  [[nodiscard]] std::optional<std::string> mid() const override { return mid_; }
  [[nodiscard]] TransceiverDirection direction() const override { return direction_; }
  [[nodiscard]] std::expected<void, RtcError> setDirection(TransceiverDirection direction) override;
  [[nodiscard]] std::optional<TransceiverDirection> currentDirection() const override {
    return currentDirection_;
  }
  [[nodiscard]] std::vector<std::string> streamIds() const override { return streamIds_; }
  [[nodiscard]] std::expected<void, RtcError> setStreamIds(std::vector<std::string> ids) override;
  [[nodiscard]] std::vector<RtpCodec> codecPreferences() const override { return codecs_; }
  [[nodiscard]] std::expected<void, RtcError> setCodecPreferences(std::vector<RtpCodec> codecs) override;
  [[nodiscard]] std::vector<RtpHeaderExtension> headerExtensionsToNegotiate() const override {
    return extensions_;
  }
  [[nodiscard]] std::expected<void, RtcError> setHeaderExtensionsToNegotiate(
      std::vector<RtpHeaderExtension> extensions) override;
  // Records every write; refuses (and does not record) while `refuseSendParameters` is above 0,
  // counting it down.
  [[nodiscard]] std::expected<void, RtcError> setSendParameters(const SendParameters& parameters) override {
    // Worked example: with refuseSendParameters set to 2, the first two calls return
    // invalidParameter and leave sendParameters unchanged. The third call is appended and
    // succeeds.
    if (refuseSendParameters > 0) {
      --refuseSendParameters;
      return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "refused by the test"});
    }
    sendParameters.push_back(parameters);
    return {};
  }
  void setVideoSink(VideoFrameSink sink) override { videoSink = std::move(sink); }
  void setAudioSink(AudioSink sink) override { audioSink = std::move(sink); }

  // Plays the outcome of negotiation: it sets the mid and current direction the getters then
  // report.
  void simulateNegotiated(std::string mid, std::optional<TransceiverDirection> current);
  // Replaces the header extensions the library lists (the default is the playout delay for video).
  void simulateHeaderExtensions(std::vector<RtpHeaderExtension> extensions) {
    extensions_ = std::move(extensions);
  }
  // Makes the next setCodecPreferences / setHeaderExtensionsToNegotiate fail as the library would.
  bool refuseNextChange = false;
  // A countdown, not a flag, so a test can make several retries in a row fail before one succeeds.
  int refuseSendParameters = 0;

  // Public so a test can reach the source tied to this transceiver and inspect what was pushed to
  // it.
  std::shared_ptr<VideoSource> videoSource;
  std::shared_ptr<AudioSource> audioSource;
  std::string trackId;
  // Each accepted setSendParameters call, in call order. Refused calls are absent.
  std::vector<SendParameters> sendParameters;
  // Kept so a test can call the sink directly and play incoming media into the code under test.
  VideoFrameSink videoSink;
  AudioSink audioSink;

 private:
  MediaKind kind_;
  TransceiverDirection direction_;
  std::optional<TransceiverDirection> currentDirection_;
  std::optional<std::string> mid_;
  std::vector<std::string> streamIds_;
  std::vector<RtpCodec> codecs_;
  std::vector<RtpHeaderExtension> extensions_;
};

// A connection whose asynchronous operations never complete on their own: their callbacks wait in
// pending_ until runPending. Observer events from the simulate hooks are delivered at once
// instead.
class FakePeerConnection final : public PeerConnection {
 public:
  FakePeerConnection(PeerConnectionConfiguration given, PeerConnectionObserver* observer,
                     std::vector<RtpCodec> videoCodecs, std::vector<RtpCodec> audioCodecs);

  [[nodiscard]] std::expected<std::shared_ptr<RtpTransceiver>, RtcError> addTransceiver(
      MediaKind kind, TransceiverInit init) override;
  [[nodiscard]] std::vector<std::shared_ptr<RtpTransceiver>> transceivers() override;
  [[nodiscard]] std::expected<std::shared_ptr<DataChannel>, RtcError> createDataChannel(
      const std::string& label, DataChannelInit init) override;
  void createOffer(DescriptionCallback done) override;
  void createAnswer(DescriptionCallback done) override;
  void setLocalDescription(SessionDescription description, DoneCallback done) override;
  void setRemoteDescription(SessionDescription description, DoneCallback done) override;
  [[nodiscard]] std::optional<SessionDescription> localDescription() const override { return local_; }
  [[nodiscard]] std::optional<SessionDescription> remoteDescription() const override { return remote_; }
  void addIceCandidate(IceCandidate candidate, DoneCallback done) override;
  [[nodiscard]] IceConnectionState iceConnectionState() const override { return iceState_; }
  [[nodiscard]] IceGatheringState iceGatheringState() const override { return gatheringState_; }
  void getStats(StatsCallback done) override;
  void close() override;

  // Delivers every queued completion, in order (completions queued meanwhile too).
  void runPending();
  // Lets a test assert that an operation was queued but has not completed yet.
  [[nodiscard]] std::size_t pendingCount() const { return pending_.size(); }

  // What the next operations answer.
  std::string offerSdp = "v=0\r\n";
  std::string answerSdp = "v=0\r\n";
  std::optional<RtcError> failNextDescription;
  std::optional<RtcError> failNextCandidate;
  // Returned through getStats. A test fills it to steer code that reacts to statistics.
  StatsReport statsReport;

  // The library's and the remote peer's side; events reach the observer at once.
  void simulateIceConnectionState(IceConnectionState state);
  void simulateGatheringState(IceGatheringState state);
  void simulateLocalCandidate(const IceCandidate& candidate);
  void simulatePipelineError(const RtcError& error);
  std::shared_ptr<FakeDataChannel> simulateRemoteDataChannel(const std::string& label, DataChannelInit init);
  // Appends "a=candidate:" lines to the local description, as gathering does.
  void simulateLocalDescriptionCandidates(const std::string& lines);

  // The configuration passed at construction, kept read-only for tests to inspect.
  const PeerConnectionConfiguration configuration;
  // Typed as the fake, not the interface, so a test reaches the simulate hooks and records without
  // casting.
  std::vector<std::shared_ptr<FakeRtpTransceiver>> fakeTransceivers;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::vector<IceCandidate> addedCandidates;
  // Set by close. It sits beside closeCalls so a test can check a double close.
  bool closed = false;
  int closeCalls = 0;

 private:
  // Not owned. The observer passed at construction must outlive this connection for the simulate
  // hooks to reach it.
  PeerConnectionObserver* observer_;
  std::vector<RtpCodec> videoCodecs_;
  std::vector<RtpCodec> audioCodecs_;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  IceConnectionState iceState_ = IceConnectionState::newState;
  IceGatheringState gatheringState_ = IceGatheringState::newState;
  // FIFO queue of completions. std::function lets each entry capture its callback together with
  // the result it will deliver.
  std::deque<std::function<void()>> pending_;
};

// A factory that keeps a handle to everything it makes, for later inspection by the test.
class FakePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<PeerConnection>, RtcError> createPeerConnection(
      const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) override;
  [[nodiscard]] std::shared_ptr<VideoSource> createVideoSource() override;
  [[nodiscard]] std::shared_ptr<AudioSource> createAudioSource() override;
  [[nodiscard]] std::vector<RtpCodec> senderCodecs(MediaKind kind) const override;

  // Every connection made, still readable after the owner dropped it only while it lives.
  std::vector<FakePeerConnection*> connections;
  std::vector<std::shared_ptr<FakeVideoSource>> videoSources;
  std::vector<std::shared_ptr<FakeAudioSource>> audioSources;
  // Lets a test make connection creation fail, to exercise the caller's error path.
  std::optional<RtcError> failNextConnection;
};

}  // namespace varnex::rtc
