#include "rtc/fake/fake_peer_connection.h"

#include "rtc/h264_encoder.h"
#include "session/playout_delay_sdp.h"

namespace varnex::rtc {

// ---- FakeDataChannel ----

FakeDataChannel::FakeDataChannel(std::string label, DataChannelInit init, DataChannelState state)
    : label_(std::move(label)), init_(init), state_(state) {}

std::expected<void, RtcError> FakeDataChannel::send(const DataBuffer& message) {
  // The size check comes before the state check, so an oversized message on a channel that is not
  // open reports messageTooLarge. Exactly 65536 bytes is accepted. Only accepted messages are
  // appended to `sent`.
  if (message.bytes.size() > kMaxDataChannelMessageBytes) {
    return std::unexpected(RtcError{RtcErrorKind::messageTooLarge, "message above 64 KiB"});
  }
  if (state_ != DataChannelState::open)
    return std::unexpected(RtcError{RtcErrorKind::invalidState, "not open"});
  sent.push_back(message);
  return {};
}

void FakeDataChannel::close() {
  // Every call is counted, including repeats. The state moves only from open or connecting to
  // closing, and no onStateChange fires here; closed is reached only through simulateState.
  ++closeCalls;
  if (state_ == DataChannelState::open || state_ == DataChannelState::connecting)
    state_ = DataChannelState::closing;
}

void FakeDataChannel::registerObserver(DataChannelObserver* observer) {
  observer_ = observer;
  // Passing nullptr detaches the observer. Buffered early messages are flushed only on the first
  // non-null registration; later registrations just replace the observer.
  if (observer_ == nullptr || everObserved_) return;
  everObserved_ = true;
  for (const auto& message : early_) observer_->onMessage(*this, message);
  early_.clear();
}

void FakeDataChannel::simulateMessage(const DataBuffer& message) {
  // Delivery is synchronous on the caller's thread. Messages are buffered only before any observer
  // was ever set; once an observer has been removed, further messages are dropped.
  if (observer_ != nullptr) {
    observer_->onMessage(*this, message);
  } else if (!everObserved_) {
    early_.push_back(message);
  }
}

void FakeDataChannel::simulateState(DataChannelState state) {
  // The state is stored even when no observer is set. The notification is a direct call, not a
  // posted one.
  state_ = state;
  if (observer_ != nullptr) observer_->onStateChange(*this, state);
}

// ---- sources ----

bool FakeVideoSource::pushFrame(const VideoFrameView& frame) {
  // Frames with a non-positive width or height are refused; accepted frames are only counted.
  if (frame.width <= 0 || frame.height <= 0) return false;
  ++pushedFrames;
  return true;
}

void FakeVideoSource::setOutputSize(int width, int height) {
  // Each size is rounded down to an even number, so 1921x1081 becomes 1920x1080.
  outputWidth = width - width % 2;
  outputHeight = height - height % 2;
}

bool FakeAudioSource::pushPcm(std::span<const std::int16_t> interleaved) {
  // The samples are stereo-interleaved, so an empty span or an odd count is refused.
  // `pushedSamples` counts individual values: 960 stereo frames add 1920.
  if (interleaved.empty() || interleaved.size() % 2 != 0) return false;
  pushedSamples += interleaved.size();
  return true;
}

// ---- FakeRtpTransceiver ----

FakeRtpTransceiver::FakeRtpTransceiver(MediaKind kind, TransceiverInit init, std::vector<RtpCodec> codecs)
    : videoSource(std::move(init.videoSource)),
      audioSource(std::move(init.audioSource)),
      trackId(std::move(init.trackId)),
      kind_(kind),
      direction_(init.direction),
      streamIds_(std::move(init.streamIds)),
      codecs_(std::move(codecs)) {
  // Only video starts with the playout-delay extension. Audio starts with none, so any non-empty
  // list passed to setHeaderExtensionsToNegotiate on audio is refused.
  if (kind_ == MediaKind::video) {
    extensions_ = {
        RtpHeaderExtension{std::string(session::kPlayoutDelayURI), TransceiverDirection::sendRecv}};
  }
}

std::expected<void, RtcError> FakeRtpTransceiver::setDirection(TransceiverDirection direction) {
  // Always succeeds; no direction is rejected.
  direction_ = direction;
  return {};
}

std::expected<void, RtcError> FakeRtpTransceiver::setStreamIds(std::vector<std::string> ids) {
  // An empty list is accepted and clears the ids.
  if (ids.size() > 1)
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "one stream id per sender"});
  streamIds_ = std::move(ids);
  return {};
}

std::expected<void, RtcError> FakeRtpTransceiver::setCodecPreferences(std::vector<RtpCodec> codecs) {
  // std::exchange clears `refuseNextChange` before the empty check, so each call consumes one
  // pending refusal even when the list is also empty.
  if (std::exchange(refuseNextChange, false) || codecs.empty()) {
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "refused"});
  }
  codecs_ = std::move(codecs);
  return {};
}

std::expected<void, RtcError> FakeRtpTransceiver::setHeaderExtensionsToNegotiate(
    std::vector<RtpHeaderExtension> extensions) {
  if (std::exchange(refuseNextChange, false))
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "refused"});
  // Each requested URI must already be in the current list. Because the list is then replaced, an
  // extension left out once cannot be added back later.
  for (const auto& extension : extensions) {
    bool known = false;
    for (const auto& ours : extensions_) known = known || ours.uri == extension.uri;
    if (!known) return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "unknown header extension"});
  }
  extensions_ = std::move(extensions);
  return {};
}

void FakeRtpTransceiver::simulateNegotiated(std::string mid, std::optional<TransceiverDirection> current) {
  // Only this method sets the mid and the current direction, standing in for a completed
  // negotiation.
  mid_ = std::move(mid);
  currentDirection_ = current;
}

// ---- FakePeerConnection ----

FakePeerConnection::FakePeerConnection(PeerConnectionConfiguration given, PeerConnectionObserver* observer,
                                       std::vector<RtpCodec> videoCodecs, std::vector<RtpCodec> audioCodecs)
    : configuration(std::move(given)),
      observer_(observer),
      videoCodecs_(std::move(videoCodecs)),
      audioCodecs_(std::move(audioCodecs)) {}

std::expected<std::shared_ptr<RtpTransceiver>, RtcError> FakePeerConnection::addTransceiver(
    MediaKind kind, TransceiverInit init) {
  if (closed) return std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"});
  // Extra stream ids are dropped here, whereas setStreamIds refuses more than one.
  if (init.streamIds.size() > 1) init.streamIds.resize(1);
  auto transceiver = std::make_shared<FakeRtpTransceiver>(
      kind, std::move(init), kind == MediaKind::video ? videoCodecs_ : audioCodecs_);
  fakeTransceivers.push_back(transceiver);
  return transceiver;
}

std::vector<std::shared_ptr<RtpTransceiver>> FakePeerConnection::transceivers() {
  // Converts the stored fake pointers to the interface type.
  return {fakeTransceivers.begin(), fakeTransceivers.end()};
}

std::expected<std::shared_ptr<DataChannel>, RtcError> FakePeerConnection::createDataChannel(
    const std::string& label, DataChannelInit init) {
  if (closed) return std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"});
  // A local channel is created without an explicit state, whereas a channel from
  // simulateRemoteDataChannel starts open.
  if (label.empty()) return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "empty label"});
  auto channel = std::make_shared<FakeDataChannel>(label, init);
  channels.push_back(channel);
  return channel;
}

void FakePeerConnection::createOffer(DescriptionCallback done) {
  // The job captures `this`, so it must run before the connection is destroyed.
  // `failNextDescription` is shared by the four description calls, and whichever job runs first
  // consumes it.
  pending_.push_back([this, done = std::move(done)] {
    if (closed) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"}));
    if (failNextDescription) return done(std::unexpected(*std::exchange(failNextDescription, std::nullopt)));
    done(SessionDescription{SdpType::offer, offerSdp});
  });
}

void FakePeerConnection::createAnswer(DescriptionCallback done) {
  pending_.push_back([this, done = std::move(done)] {
    if (closed) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"}));
    if (failNextDescription) return done(std::unexpected(*std::exchange(failNextDescription, std::nullopt)));
    done(SessionDescription{SdpType::answer, answerSdp});
  });
}

void FakePeerConnection::setLocalDescription(SessionDescription description, DoneCallback done) {
  pending_.push_back([this, description = std::move(description), done = std::move(done)] {
    if (closed) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"}));
    if (failNextDescription) return done(std::unexpected(*std::exchange(failNextDescription, std::nullopt)));
    local_ = description;
    done({});
  });
}

void FakePeerConnection::setRemoteDescription(SessionDescription description, DoneCallback done) {
  pending_.push_back([this, description = std::move(description), done = std::move(done)] {
    if (closed) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"}));
    if (failNextDescription) return done(std::unexpected(*std::exchange(failNextDescription, std::nullopt)));
    remote_ = description;
    done({});
  });
}

void FakePeerConnection::addIceCandidate(IceCandidate candidate, DoneCallback done) {
  pending_.push_back([this, candidate = std::move(candidate), done = std::move(done)] {
    if (closed) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "closed"}));
    // This is checked at run time, so a setRemoteDescription queued earlier counts.
    // `failNextCandidate` is left untouched while there is no remote description.
    if (!remote_) return done(std::unexpected(RtcError{RtcErrorKind::invalidState, "no remote description"}));
    if (failNextCandidate) return done(std::unexpected(*std::exchange(failNextCandidate, std::nullopt)));
    addedCandidates.push_back(candidate);
    done({});
  });
}

void FakePeerConnection::getStats(StatsCallback done) {
  // The report is copied when the job runs. A connection closed by then yields an empty report.
  pending_.push_back([this, done = std::move(done)] { done(closed ? StatsReport{} : statsReport); });
}

void FakePeerConnection::close() {
  ++closeCalls;
  // A repeated close does nothing except count. Jobs still queued will fail with invalidState when
  // they run, and the observer hears of no state change.
  if (closed) return;
  closed = true;
  iceState_ = IceConnectionState::closed;
}

void FakePeerConnection::runPending() {
  while (!pending_.empty()) {
    // The job is moved out and popped before it runs, so a callback that queues more work (an
    // offer's callback calling setLocalDescription, say) is run in the same drain.
    auto job = std::move(pending_.front());
    pending_.pop_front();
    job();
  }
}

void FakePeerConnection::simulateIceConnectionState(IceConnectionState state) {
  iceState_ = state;
  if (observer_ != nullptr) observer_->onIceConnectionChange(state);
}

void FakePeerConnection::simulateGatheringState(IceGatheringState state) {
  gatheringState_ = state;
  if (observer_ != nullptr) observer_->onIceGatheringChange(state);
}

void FakePeerConnection::simulateLocalCandidate(const IceCandidate& candidate) {
  if (observer_ != nullptr) observer_->onIceCandidate(candidate);
}

void FakePeerConnection::simulatePipelineError(const RtcError& error) {
  if (observer_ != nullptr) observer_->onPipelineError(error);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::simulateRemoteDataChannel(const std::string& label,
                                                                               DataChannelInit init) {
  // A remote channel is open at once, is recorded in `channels`, and is handed to the observer.
  auto channel = std::make_shared<FakeDataChannel>(label, init, DataChannelState::open);
  channels.push_back(channel);
  if (observer_ != nullptr) observer_->onDataChannel(channel);
  return channel;
}

void FakePeerConnection::simulateLocalDescriptionCandidates(const std::string& lines) {
  // Appends the given lines to the stored local SDP; does nothing when no local description has
  // been set yet.
  if (local_) local_->sdp += lines;
}

// ---- FakePeerConnectionFactory ----

std::expected<std::unique_ptr<PeerConnection>, RtcError> FakePeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) {
  // A one-shot failure that is consumed by this call; nothing is recorded when it fails.
  if (failNextConnection) return std::unexpected(*std::exchange(failNextConnection, std::nullopt));
  auto connection = std::make_unique<FakePeerConnection>(
      configuration, observer, senderCodecs(MediaKind::video), senderCodecs(MediaKind::audio));
  // The caller owns the connection; `connections` keeps only non-owning pointers.
  connections.push_back(connection.get());
  return connection;
}

std::shared_ptr<VideoSource> FakePeerConnectionFactory::createVideoSource() {
  // The factory also keeps a shared reference so that tests can inspect what was pushed.
  videoSources.push_back(std::make_shared<FakeVideoSource>());
  return videoSources.back();
}

std::shared_ptr<AudioSource> FakePeerConnectionFactory::createAudioSource() {
  audioSources.push_back(std::make_shared<FakeAudioSource>());
  return audioSources.back();
}

std::vector<RtpCodec> FakePeerConnectionFactory::senderCodecs(MediaKind kind) const {
  if (kind == MediaKind::audio) return {opusCodec()};
  // What the webrtcbin factory offers with x264: the raised level.
  return {offeredH264Codec(encoderSpecs().front())};
}

}  // namespace varnex::rtc
