/*
 * Builds a PeerConnection on a GStreamer pipeline that holds one webrtcbin element. The factory
 * configures the element (bundle policy, latency, ICE policy, local addresses, STUN and TURN
 * servers), connects webrtcbin signals through a SignalLink, installs a synchronous bus handler
 * holding a weak core pointer, and only then starts the pipeline. The connection class forwards
 * each call to webrtcbin through action signals and promises. Results are posted back to the main
 * thread against a weak pointer to the shared ConnectionCore, where most of them check core.closed
 * first. Remote m-line sections, wrapped transceivers, data channels and the closed flag live in
 * that core and are shared across calls.
 */
#include "rtc/webrtcbin_peer_connection.h"

#include "rtc/gst_audio_source.h"
#include "rtc/gst_support.h"
#include "rtc/gst_video_source.h"
#include "rtc/h264_encoder.h"
#include "rtc/ice_server_uri.h"
#include "rtc/transport_feedback.h"
#include "rtc/webrtcbin_congestion.h"
#include "rtc/webrtcbin_connection.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace varnex::rtc {
namespace {

using namespace webrtcbin;

class WebrtcbinPeerConnection final : public PeerConnection {
 public:
  // Asynchronous callbacks in this class capture the core only weakly. Strong ownership stays with
  // this object and whatever else the core hands it to.
  explicit WebrtcbinPeerConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

  // Teardown runs in order: the core is shut down, then webrtcbin's handlers are disconnected so
  // no signal reaches the core. Next the bus sync handler is removed, which runs its destroy
  // notify and frees the weak pointer. The link is released last, once nothing can call through
  // it.
  ~WebrtcbinPeerConnection() override {
    core_->shutdown();
    for (const gulong handler : core_->handlers) g_signal_handler_disconnect(core_->webrtc, handler);
    GstBus* bus = gst_element_get_bus(core_->pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    // Nothing reads this bus: a message left queued on it holds its source, and so the pipeline.
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    core_->link.reset();
  }

  std::expected<std::shared_ptr<RtpTransceiver>, RtcError> addTransceiver(MediaKind kind,
                                                                          TransceiverInit init) override {
    auto& core = *core_;
    // Sources are validated before any pad is requested, so a rejected source leaves webrtcbin
    // untouched. A source must be the GStreamer implementation, match kind, and not already be
    // attached.
    if (core.closed) return std::unexpected(closedError());
    std::shared_ptr<GstVideoSource> video;
    std::shared_ptr<GstAudioSource> audio;
    if (init.videoSource) {
      video = std::dynamic_pointer_cast<GstVideoSource>(init.videoSource);
      if (!video || kind != MediaKind::video || video->attached()) {
        return std::unexpected(
            RtcError{RtcErrorKind::invalidParameter, "the video source cannot be attached"});
      }
    }
    if (init.audioSource) {
      audio = std::dynamic_pointer_cast<GstAudioSource>(init.audioSource);
      if (!audio || kind != MediaKind::audio || audio->attached()) {
        return std::unexpected(
            RtcError{RtcErrorKind::invalidParameter, "the audio source cannot be attached"});
      }
    }

    std::shared_ptr<WebrtcbinTransceiver> wrapped;
    if (video || audio) {
      // With a source, requesting a sink pad makes webrtcbin supply the transceiver, which is read
      // from the pad. Without a source, an explicit transceiver is added through add-transceiver
      // instead.
      GstPad* pad = gst_element_request_pad_simple(core.webrtc, "sink_%u");
      if (pad == nullptr) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no sink pad"});
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(pad, "transceiver", &transceiver, nullptr);
      if (transceiver == nullptr) {
        // The pad is released and unreferenced so the failed attempt leaves no request pad behind.
        gst_element_release_request_pad(core.webrtc, pad);
        gst_object_unref(pad);
        return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the sink pad has no transceiver"});
      }
      wrapped = core.wrapTransceiver(transceiver, kind);
      // g_object_get returned a reference, which is dropped once the transceiver is wrapped.
      gst_object_unref(transceiver);
      // The wrapper learns its pad and sources, then its direction, only the first stream id, and
      // the source's codec as default. The three setter results are discarded, so a rejected
      // setting does not fail the call.
      wrapped->setSendingPad(pad);
      wrapped->setVideoSource(video);
      wrapped->setAudioSource(audio);
      (void)wrapped->setDirection(init.direction);
      (void)wrapped->setStreamIds(init.streamIds.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{init.streamIds.front()});
      (void)wrapped->applyDefaults({video ? video->codec() : audio->codec()});
      // Either attach links the source into this pipeline on the sink pad. Our pad reference is
      // dropped whether or not linking succeeded.
      const bool linked = video ? video->attach(core.pipeline, pad) : audio->attach(core.pipeline, pad);
      gst_object_unref(pad);
      if (!linked) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the source does not link"});
      // Only video sources are watched by the congestion estimator, whose estimate getStats
      // reports.
      if (video) congestion_->watch(video);
    } else {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      GstCaps* caps = gst_caps_from_string(kind == MediaKind::video ? "application/x-rtp,media=video"
                                                                    : "application/x-rtp,media=audio");
      // The caps name only the media kind. Recvonly is the creation direction, overwritten with
      // init.direction right after.
      g_signal_emit_by_name(core.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                            caps, &transceiver);
      gst_caps_unref(caps);
      if (transceiver == nullptr)
        return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no transceiver"});
      wrapped = core.wrapTransceiver(transceiver, kind);
      gst_object_unref(transceiver);
      (void)wrapped->setDirection(init.direction);
      (void)wrapped->setStreamIds(init.streamIds.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{init.streamIds.front()});
      // Without a source, defaults are fixed: H.264 for video and Opus for audio.
      auto defaults = kind == MediaKind::video ? std::vector<RtpCodec>{defaultH264Codec()}
                                               : std::vector<RtpCodec>{opusCodec()};
      (void)wrapped->applyDefaults(std::move(defaults));
    }
    return wrapped;
  }

  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() override {
    auto& core = *core_;
    std::vector<std::shared_ptr<RtpTransceiver>> result;
    // After close, the cached wrappers in core.transceivers are returned and webrtcbin is not
    // queried. Otherwise the list is rebuilt from get-transceivers on each call. Any kind other
    // than audio, including unknown, is treated as video.
    if (core.closed) {
      result.assign(core.transceivers.begin(), core.transceivers.end());
      return result;
    }
    GArray* array = nullptr;
    g_signal_emit_by_name(core.webrtc, "get-transceivers", &array);
    if (array == nullptr) return result;
    for (guint i = 0; i < array->len; ++i) {
      auto* transceiver = g_array_index(array, GstWebRTCRTPTransceiver*, i);
      GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(transceiver, "kind", &kind, nullptr);
      result.push_back(core.wrapTransceiver(
          transceiver, kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::audio : MediaKind::video));
    }
    g_array_unref(array);
    return result;
  }

  std::expected<std::shared_ptr<DataChannel>, RtcError> createDataChannel(const std::string& label,
                                                                          DataChannelInit init) override {
    auto& core = *core_;
    if (core.closed) return std::unexpected(closedError());
    // The label must be non-empty and fit a 16-bit length. Example: a 70,000-byte label fails here
    // before webrtcbin sees it.
    if (label.empty() || label.size() > 65535) {
      return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "a label of 1 to 65535 bytes"});
    }
    // ordered is always set, but max-retransmits only when the caller gave one, so otherwise
    // webrtcbin keeps its own default.
    GstStructure* options =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.maxRetransmits) {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.maxRetransmits),
                        nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core.webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no data channel"});
    // A channel created locally starts connecting. wrap takes its own reference, so the signal's
    // reference is dropped, and core.channels keeps the wrapper alive.
    auto wrapped = WebrtcbinDataChannel::wrap(channel, DataChannelState::connecting);
    gst_object_unref(channel);
    core.channels.push_back(wrapped);
    return wrapped;
  }

  void createOffer(DescriptionCallback done) override { create("create-offer", "offer", std::move(done)); }
  void createAnswer(DescriptionCallback done) override {
    // The core's answer preparation runs before webrtcbin builds the answer, and only while the
    // connection is open. A closed connection still goes through create, which fails the callback.
    if (!core_->closed) core_->prepareAnswer();
    create("create-answer", "answer", std::move(done));
  }

  void setLocalDescription(SessionDescription description, DoneCallback done) override {
    if (core_->closed) return failLater<void>(core_, std::move(done), closedError());
    // The local SDP text is handed to core_->mids before it is parsed or accepted by webrtcbin.
    core_->mids->set(description.sdp);
    setDescription("set-local-description", std::move(description), std::move(done), false);
  }

  void setRemoteDescription(SessionDescription description, DoneCallback done) override {
    if (core_->closed) return failLater<void>(core_, std::move(done), closedError());
    setDescription("set-remote-description", std::move(description), std::move(done), true);
  }

  std::optional<SessionDescription> localDescription() const override {
    return readDescription("local-description");
  }
  std::optional<SessionDescription> remoteDescription() const override {
    return readDescription("remote-description");
  }

  void addIceCandidate(IceCandidate candidate, DoneCallback done) override {
    auto& core = *core_;
    // done is moved into failLater, so each check below returns right after a failure and done is
    // never used twice.
    auto fail = [&](RtcErrorKind kind, const char* message) {
      failLater<void>(core_, std::move(done), RtcError{kind, message});
    };
    // The checks run in order: closed, remote description present, candidate line parses, m-line
    // index inside the remote sections, and mid matching when one is given.
    if (core.closed) return fail(RtcErrorKind::invalidState, "the connection is closed");
    if (!core.hasRemote) return fail(RtcErrorKind::invalidState, "no remote description yet");
    if (!parseCandidateLine(candidate.sdp))
      return fail(RtcErrorKind::invalidCandidate, "malformed candidate line");
    if (candidate.mlineIndex < 0 ||
        static_cast<std::size_t>(candidate.mlineIndex) >= core.remoteSections.size()) {
      return fail(RtcErrorKind::invalidCandidate, "no such m-line");
    }
    const auto& section = core.remoteSections[static_cast<std::size_t>(candidate.mlineIndex)];
    if (candidate.mid && section.mid != candidate.mid)
      return fail(RtcErrorKind::invalidCandidate, "mid mismatch");
    // webrtcbin takes the candidate without the attribute prefix. Example: "a=candidate:1 1 UDP
    // ..." becomes "candidate:1 1 UDP ...".
    std::string line = candidate.sdp.starts_with("a=") ? candidate.sdp.substr(2) : candidate.sdp;
    g_signal_emit_by_name(core.webrtc, "add-ice-candidate", static_cast<guint>(candidate.mlineIndex),
                          line.c_str());
    // add-ice-candidate gives no result, so success is posted at once. A connection closed before
    // the task runs reports closed instead.
    platform::postToMainThread(std::weak_ptr(core_), [done = std::move(done)](ConnectionCore& self) {
      if (!done) return;
      if (self.closed) return done(std::unexpected(closedError()));
      done({});
    });
  }

  IceConnectionState iceConnectionState() const override { return core_->iceState; }
  IceGatheringState iceGatheringState() const override { return core_->gatheringState; }

  void getStats(StatsCallback done) override {
    auto& core = *core_;
    // A closed connection still calls back asynchronously, with an empty report.
    if (core.closed) {
      platform::postToMainThread(std::weak_ptr(core_), [done = std::move(done)](ConnectionCore&) {
        if (done) done({});
      });
      return;
    }
    OwnCounters counters;
    // The counters come from the first transceiver that has a video source. Any further video
    // sources are not counted.
    for (const auto& transceiver : core.transceivers) {
      if (const auto& source = transceiver->videoSource()) {
        counters.video = source->counters();
        counters.videoFramesPerSecond = source->framesPerSecond();
        break;
      }
    }
    core.selectedPair(counters);
    // Transport byte totals are read from atomics at call time, before webrtcbin's stats arrive.
    counters.transportBytesSent = core.wire->sent.load();
    counters.transportBytesReceived = core.wire->received.load();
    // webrtcbin has no bandwidth estimate: ours stands on the selected pair once feedback has come.
    const auto estimate = congestion_->estimate();
    std::weak_ptr<ConnectionCore> weak = core_;
    // The reply callback merges webrtcbin's normalised report with the counters and estimate
    // captured above, then posts the result to the main thread. If the promise is not replied, the
    // report holds only our own counters and the estimate.
    GstPromise* promise = promiseWithReply([weak, counters, estimate,
                                            done = std::move(done)](GstPromise* reply) mutable {
      StatsReport report;
      if (gst_promise_wait(reply) == GST_PROMISE_RESULT_REPLIED)
        report = normaliseWebrtcbinStats(gst_promise_get_reply(reply));
      mergeOwnCounters(report, counters);
      if (estimate) setAvailableOutgoingBitrate(report, *estimate);
      platform::postToMainThread(weak, [report = std::move(report), done = std::move(done)](ConnectionCore&) mutable {
        if (done) done(std::move(report));
      });
    });
    g_signal_emit_by_name(core.webrtc, "get-stats", nullptr, promise);
    // Our promise reference is dropped once the signal has been emitted.
    gst_promise_unref(promise);
  }

  // close only shuts the core down. Signal handlers and the bus handler stay in place until
  // destruction.
  void close() override { core_->shutdown(); }

 private:
  // webrtcbin's reply carries the description under the field "offer" or "answer", so that name
  // travels with the signal name.
  void create(const char* signal, const char* field, DescriptionCallback done) {
    if (core_->closed) return failLater<SessionDescription>(core_, std::move(done), closedError());
    std::weak_ptr<ConnectionCore> weak = core_;
    std::string key = field;
    GstPromise* promise = promiseWithReply([weak, key, done = std::move(done)](GstPromise* reply) mutable {
      // The initial error is always replaced by one of the two branches below.
      std::expected<SessionDescription, RtcError> result = std::unexpected(RtcError{});
      const std::string error = promiseError(reply);
      GstWebRTCSessionDescription* description = nullptr;
      if (error.empty()) {
        const GstStructure* structure = gst_promise_get_reply(reply);
        if (structure != nullptr) {
          gst_structure_get(structure, key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                            nullptr);
        }
      }
      // When describe yields nothing, the promise's error text is used if there is one, otherwise
      // "no description".
      if (auto described = describe(description)) {
        result = std::move(*described);
      } else {
        result =
            std::unexpected(RtcError{RtcErrorKind::libraryFailure, error.empty() ? "no description" : error});
      }
      // The closed check runs on the main thread when the result arrives. A close issued while
      // webrtcbin was working turns a finished description into a closed error.
      platform::postToMainThread(weak,
                       [result = std::move(result), done = std::move(done)](ConnectionCore& core) mutable {
                         if (!done) return;
                         if (core.closed) return done(std::unexpected(closedError()));
                         done(std::move(result));
                       });
    });
    g_signal_emit_by_name(core_->webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void setDescription(const char* signal, SessionDescription description, DoneCallback done, bool remote) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const auto* bytes = reinterpret_cast<const guint8*>(description.sdp.data());
    // The text must begin with "v=" before parsing. An empty string, a leading blank or a parse
    // failure gives invalidDescription without touching webrtcbin.
    if (description.sdp.empty() || !description.sdp.starts_with("v=") ||
        gst_sdp_message_parse_buffer(bytes, static_cast<guint>(description.sdp.size()), message) !=
            GST_SDP_OK) {
      gst_sdp_message_free(message);
      return failLater<void>(core_, std::move(done),
                             RtcError{RtcErrorKind::invalidDescription, "unreadable SDP"});
    }
    // The new description takes over the parsed message, so only the description is freed, after
    // the emit.
    GstWebRTCSessionDescription* gstDescription =
        gst_webrtc_session_description_new(toGst(description.type), message);
    std::weak_ptr<ConnectionCore> weak = core_;
    // Remote m-line sections are parsed now but stored in the core only once webrtcbin accepts the
    // description. addIceCandidate therefore checks against the last accepted remote description.
    auto sections = remote ? sdpMediaSections(description.sdp) : std::vector<SdpMediaSection>{};
    const bool remoteIsAnswer = remote && description.type == SdpType::answer;
    GstPromise* promise = promiseWithReply([weak, remote, remoteIsAnswer, sections = std::move(sections),
                                            done = std::move(done)](GstPromise* reply) mutable {
      const std::string error = promiseError(reply);
      platform::postToMainThread(weak, [error, remote, remoteIsAnswer, sections = std::move(sections),
                              done = std::move(done)](ConnectionCore& core) mutable {
        if (core.closed) {
          if (done) done(std::unexpected(closedError()));
          return;
        }
        if (!error.empty()) {
          if (done) done(std::unexpected(RtcError{RtcErrorKind::invalidDescription, error}));
          return;
        }
        // hasRemote becomes true only after a remote description succeeds. Until then
        // addIceCandidate refuses every candidate.
        if (remote) {
          core.remoteSections = std::move(sections);
          core.hasRemote = true;
        }
        // Answering transceivers get their mid only with the local answer: apply after both steps.
        core.applyRemoteExtensions(remoteIsAnswer);
        // This runs after every successful set, local or remote.
        core.watchIceTransport();
        if (done) done({});
      });
    });
    g_signal_emit_by_name(core_->webrtc, signal, gstDescription, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gstDescription);
  }

  std::optional<SessionDescription> readDescription(const char* property) const {
    // A closed connection reports no description without querying webrtcbin.
    if (core_->closed) return std::nullopt;
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(core_->webrtc, property, &description, nullptr);
    return describe(description);
  }

  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<SendSideCongestion> congestion_ = std::make_shared<SendSideCongestion>();
};

GstWebRTCBundlePolicy bundleToGst(BundlePolicy policy) {
  switch (policy) {
    case BundlePolicy::balanced:
      return GST_WEBRTC_BUNDLE_POLICY_BALANCED;
    case BundlePolicy::maxCompat:
      return GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
    case BundlePolicy::maxBundle:
      return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  }
  // Reached only for a value outside the three enumerators; it falls back to max-bundle.
  return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
}

}  // namespace

// GStreamer is initialised when the factory is built, before any pipeline exists.
WebrtcbinPeerConnectionFactory::WebrtcbinPeerConnectionFactory() { ensureGstreamer(); }

std::expected<std::unique_ptr<PeerConnection>, RtcError> WebrtcbinPeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) {
  auto core = std::make_shared<ConnectionCore>();
  core->observer = observer;
  core->configuration = configuration;
  // gst_object_ref_sink turns the floating pipeline reference into a normal one owned by the core.
  core->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  core->webrtc = makeElement("webrtcbin");
  // If makeElement fails, the error returns before any signal or bus handler is installed.
  if (core->webrtc == nullptr)
    return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "webrtcbin is missing"});
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);

  // A short jitter buffer: the receiving side of a remote desktop wants frames as they come.
  g_object_set(core->webrtc, "bundle-policy", bundleToGst(configuration.bundlePolicy), "latency", 40u,
               nullptr);
  // Relay limits ICE to relay candidates. Every other policy value maps to all.
  g_object_set(core->webrtc, "ice-transport-policy",
               configuration.iceTransportPolicy == IceTransportPolicy::relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  GstWebRTCICE* agent = nullptr;
  g_object_get(core->webrtc, "ice-agent", &agent, nullptr);
  // If webrtcbin reports no agent, the TCP candidate setting and the local addresses are not
  // applied.
  if (agent != nullptr) {
    g_object_set(agent, "ice-tcp", configuration.tcpCandidates ? TRUE : FALSE, nullptr);
    // Without this libnice discovers no address on a machine with only loopback and gathering hangs
    // silently; with it the agent gathers on exactly these addresses.
    for (const auto& address : configuration.localAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
      // A refused address is only logged and does not fail creation.
      if (!added) qCWarning(rtcLog, "the ICE agent refused a local address");
    }
    gst_object_unref(agent);
  }
  bool haveStun = false;
  // Only the first STUN URI is applied, and every URI that is not STUN goes to add-turn-server.
  // The warning prints the redacted form of the URI.
  for (const auto& uri : webrtcbinIceUris(configuration.iceServers)) {
    if (uri.scheme == IceUriScheme::stun) {
      if (haveStun) continue;  // webrtcbin takes one STUN server
      g_object_set(core->webrtc, "stun-server", uri.uri.c_str(), nullptr);
      haveStun = true;
    } else {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", uri.uri.c_str(), &added);
      if (!added) qCWarning(rtcLog, "webrtcbin refused the TURN server %s", uri.redacted.c_str());
    }
  }

  // Each webrtcbin handler is connected through the SignalLink and its id recorded in
  // core->handlers, which the destructor disconnects before resetting the link.
  core->link.reset(new SignalLink(core, core->mids, core->receive, core->pipeline));
  auto connect = [&](const char* signal, GCallback callback) {
    core->handlers.push_back(core->link->connect(core->webrtc, signal, callback));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
  connect("notify::ice-gathering-state", G_CALLBACK(onIceGatheringState));
  connect("on-data-channel", G_CALLBACK(onDataChannel));
  connect("pad-added", G_CALLBACK(onPadAdded));
  GstBus* bus = gst_element_get_bus(core->pipeline);
  // The sync handler gets a heap weak pointer, deleted by the lambda when the handler is replaced
  // or removed, as the destructor does.
  gst_bus_set_sync_handler(bus, onBusMessage, new std::weak_ptr<ConnectionCore>(core),
                           [](gpointer data) { delete static_cast<std::weak_ptr<ConnectionCore>*>(data); });
  gst_object_unref(bus);

  // The pipeline starts only after every handler is in place, so signals from the start are
  // caught. On failure the core is shut down and no connection is returned.
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->shutdown();
    return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the pipeline does not start"});
  }
  return std::make_unique<WebrtcbinPeerConnection>(std::move(core));
}

std::shared_ptr<VideoSource> WebrtcbinPeerConnectionFactory::createVideoSource() {
  return GstVideoSource::create();
}

std::shared_ptr<AudioSource> WebrtcbinPeerConnectionFactory::createAudioSource() {
  return GstAudioSource::create();
}

// Audio always offers Opus. For video, the encoder chooser gets a probe that accepts an element
// name only if a GStreamer factory of that name exists. If the chooser returns none, video has no
// sender codecs.
std::vector<RtpCodec> WebrtcbinPeerConnectionFactory::senderCodecs(MediaKind kind) const {
  if (kind == MediaKind::audio) return {opusCodec()};
  const EncoderSpec* encoder = chooseEncoder([](std::string_view element) {
    const std::string name(element);
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (factory == nullptr) return false;
    gst_object_unref(factory);
    return true;
  });
  if (encoder == nullptr) return {};
  return {offeredH264Codec(*encoder)};
}

}  // namespace varnex::rtc
