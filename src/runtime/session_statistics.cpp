/*
 * Turns each statistics report of the peer connection into one outcome for the session. The
 * outcome names the candidate pair and route carrying the video and may carry log lines, a
 * bulk-transfer delay, a stream profile from the adaptive policy and, when recording, a quality
 * sample. process keeps state between reports (measured pair, previous capture and encode
 * counters, route usage, policy), so it must be called once per report in order; a pair or cable
 * change resets that state. apply then writes the chosen profile's limits to the video sender and
 * says whether the owner must hear of it.
 */
#include "runtime/session_statistics.h"

#include "session/streaming_preferences.h"

#include <cinttypes>
#include <cstdio>

namespace varnex::runtime {
namespace {

// The kind is read from "kind", and from "mediaType" only when "kind" is absent.
bool isOutboundVideo(const rtc::StatsObject& object) {
  if (object.type != "outbound-rtp") return false;
  const auto kind = object.text("kind");
  const auto media = kind ? kind : object.text("mediaType");
  return media == "video";
}

// The address comes from "address", falling back to "ip". A missing candidate, or one with neither
// field, gives none.
std::optional<std::string> address(const rtc::StatsObject* candidate) {
  if (candidate == nullptr) return std::nullopt;
  if (auto value = candidate->text("address")) return value;
  return candidate->text("ip");
}

// Absent, zero, negative or NaN values give 0, since NaN fails the > test. Values at or above 2^64
// give UINT64_MAX, and 1500.7 gives 1500.
std::uint64_t unsignedCount(std::optional<double> value) {
  if (!value || !(*value > 0)) return 0;
  if (*value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*value);
}

// The first call measures the length with a null buffer and the second formats into a string of
// that size. The extra byte is the terminator the string keeps room for, and a formatting error
// yields an empty string.
std::string formatted(const char* pattern, auto... values) {
  const int size = std::snprintf(nullptr, 0, pattern, values...);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

}  // namespace

StatisticsOutcome SessionStatistics::process(const rtc::StatsReport& report, const StatisticsInputs& in) {
  StatisticsOutcome outcome;

  // Objects.
  const rtc::StatsObject* outbound = nullptr;
  // The first outbound video object is taken as the desktop stream.
  for (const auto& object : report.objects) {
    if (isOutboundVideo(object)) {
      outbound = &object;
      break;
    }
  }
  const rtc::StatsObject* transport = nullptr;
  if (outbound != nullptr) {
    if (const auto id = outbound->text("transportId")) transport = report.find(*id);
  }
  // Without outbound video, or when its transport is not in the report, the first transport with a
  // selected pair stands in.
  if (transport == nullptr) {
    for (const auto& object : report.objects) {
      if (object.type == "transport" && object.text("selectedCandidatePairId")) {
        transport = &object;
        break;
      }
    }
  }
  const std::optional<std::string> pairID =
      transport != nullptr ? transport->text("selectedCandidatePairId") : std::nullopt;
  const rtc::StatsObject* pair = pairID ? report.find(*pairID) : nullptr;
  const rtc::StatsObject* local = nullptr;
  const rtc::StatsObject* remote = nullptr;
  // Each lookup can miss: a missing pair leaves both candidates null, and a missing candidate
  // leaves its address empty.
  if (pair != nullptr) {
    if (const auto id = pair->text("localCandidateId")) local = report.find(*id);
    if (const auto id = pair->text("remoteCandidateId")) remote = report.find(*id);
  }
  const auto localAddress = address(local);
  const auto remoteAddress = address(remote);

  // USB candidate check.
  bool usbCandidate = false;
  // The check runs only when the viewer reported its cable and a USB route is known. A remote port
  // outside 0 to 65535 is passed as none.
  if (in.usbDisplay && in.usbRoute != nullptr) {
    std::optional<std::uint16_t> port;
    if (remote != nullptr) {
      if (const auto value = remote->number("port"); value && *value >= 0 && *value < 65536) {
        port = static_cast<std::uint16_t>(*value);
      }
    }
    usbCandidate = in.usbRoute->allowsCandidate(localAddress, remoteAddress, port, in.usbInterfaceAddresses);
  }

  // Route accounting.
  const auto previousRoute = relayUsage_.route;
  // The route before this report was kept above so that a change is still visible after record()
  // updates it.
  session::IceRouteUsage::Sample sample;
  sample.pairID = pairID;
  sample.localType = local != nullptr ? local->text("candidateType") : std::nullopt;
  sample.remoteType = remote != nullptr ? remote->text("candidateType") : std::nullopt;
  if (pair != nullptr) {
    sample.bytesSent = pair->number("bytesSent");
    sample.bytesReceived = pair->number("bytesReceived");
  }
  sample.localAddress = localAddress;
  sample.remoteAddress = remoteAddress;
  sample.localTunnelAddresses = in.tunnelAddresses;
  sample.localAddressOnUSB = usbCandidate;
  sample.offlineUSB = in.offlineUSB;
  relayUsage_.record(sample);
  const bool usbRoute = in.offlineUSB || relayUsage_.route == session::IceRouteUsage::Route::usb;
  const double now = in.now;

  // Pair change: a new pair, or a move onto or off the cable with the same pair.
  const bool wasUsb = previousRoute == session::IceRouteUsage::Route::usb;
  // The same pair moving from a direct route onto the cable also counts as a change. A change
  // resets the policy and both rate samples, so no rate spans two pairs, and marks the time that
  // decides which feedback is fresh.
  if (pairID != measuredPairID_ || wasUsb != usbRoute) {
    outcome.pairChanged = true;
    pairChangedAt_ = now;
    measuredPairID_ = pairID;
    streamPolicy_ = session::AdaptiveStreamPolicy{};
    encodedSample_.reset();
    captureSample_.reset();
  }
  // The usage clock starts on the wall clock at the first report with a selected pair; later pair
  // changes do not move it.
  if (pairID && !usageStartedAt_) usageStartedAt_ = in.wallNow;

  // Route line.
  if (relayUsage_.route != session::IceRouteUsage::Route::measuring &&
      (relayUsage_.route != previousRoute || !lastRouteLog_ || now - *lastRouteLog_ >= 30)) {
    // The line is written only once the route has left the measuring state: when it differs from
    // the previous route, on the first log, or at most every 30 s.
    lastRouteLog_ = now;
    outcome.routeLogLine =
        formatted("Desktop route: %s, sampled relay payload bytes: %f, sampled TURN egress payload bytes: %f",
                  relayUsage_.label().c_str(), relayUsage_.relayBytes, relayUsage_.egressBytes);
  }

  // Counters.
  const std::uint64_t videoBytesSent = outbound != nullptr ? unsignedCount(outbound->number("bytesSent")) : 0;
  const std::uint64_t captured = in.capturedFrames.value_or(0);

  // Capture rate.
  std::optional<double> captureRate;
  // 120 frames at t = 10 and 180 at t = 12 give 30 fps. A counter that went back or a time that
  // did not advance gives no rate but still becomes the new base, and a report without frames
  // drops the base.
  if (!in.capturedFrames) {
    captureSample_.reset();
  } else {
    if (captureSample_ && captured >= captureSample_->frames && now > captureSample_->time) {
      captureRate = static_cast<double>(captured - captureSample_->frames) / (now - captureSample_->time);
    }
    captureSample_ = CaptureSample{captured, now};
  }

  // First-frame line: every 4 s until video goes out, once more when it first does.
  const double framesEncoded = outbound != nullptr ? outbound->number("framesEncoded").value_or(0) : 0;
  if (in.controlChannelReady && !sentVideoFrames_) {
    // The first report with video bytes sent logs at once and sets the flag that ends these lines.
    if (videoBytesSent > 0 || !lastStartupVideoLog_ || now - *lastStartupVideoLog_ >= 4) {
      lastStartupVideoLog_ = now;
      outcome.startupLogLine = formatted("First desktop frame: captured %" PRIu64 ", encoded %" PRIu64
                                         ", video bytes sent %" PRIu64,
                                         captured, unsignedCount(framesEncoded), videoBytesSent);
      sentVideoFrames_ = videoBytesSent > 0;
    }
  }

  // Encode time.
  const double totalEncode = outbound != nullptr ? outbound->number("totalEncodeTime").value_or(0) : 0;
  double encodeMilliseconds = 0;
  // 100 frames with 0.50 s of encode time before, then 130 frames with 0.68 s, give 1000 × 0.18 /
  // 30 = 6 ms per frame. No new frames leaves 0.
  if (encodedSample_ && framesEncoded > encodedSample_->frames && totalEncode >= encodedSample_->seconds) {
    encodeMilliseconds =
        1000 * (totalEncode - encodedSample_->seconds) / (framesEncoded - encodedSample_->frames);
  }
  encodedSample_ = EncodedSample{framesEncoded, totalEncode};

  // Working feedback: stale feedback keeps the viewer's choices but none of its measurements.
  session::StreamFeedback feedback = in.feedback.value_or(session::StreamFeedback::makeDefault(in.sessionID));
  // Feedback must exist, have arrived no earlier than the last pair change and be at most
  // kFreshFeedbackSeconds old. Otherwise its measurements are cleared while the viewer's
  // preference, resolution, frame rate and zoom stay.
  const bool fresh =
      in.feedback && in.feedbackTime >= pairChangedAt_ && now - in.feedbackTime <= kFreshFeedbackSeconds;
  if (!fresh) {
    feedback.rtt = 0;
    feedback.loss = 0;
    feedback.decodeMilliseconds = 0;
    feedback.constrained = false;
    feedback.jitterMilliseconds = 0;
    feedback.packetJitterMilliseconds.reset();
    feedback.frameDropFraction.reset();
  }
  if (pair != nullptr) {
    if (const auto rtt = pair->number("currentRoundTripTime")) {
      // On the cable the pair's own round trip replaces the viewer's. Elsewhere the larger wins,
      // so 0.05 from the pair and 0.12 from the viewer give 0.12.
      feedback.rtt = usbRoute ? *rtt : std::max(feedback.rtt, *rtt);
    }
  }
  if (in.thermal == platform::ThermalState::serious || in.thermal == platform::ThermalState::critical) {
    feedback.constrained = true;
  }
  const double idle = now - in.lastInteractiveInput;
  const std::optional<double> sentFrameRate =
      outbound != nullptr ? outbound->number("framesPerSecond") : std::nullopt;

  // Bulk pacing.
  const bool congested = feedback.rtt > 0.2 || feedback.loss > 0.025 ||
                         (feedback.jitterMilliseconds && *feedback.jitterMilliseconds > 100);
  // Congestion means a round trip above 200 ms, loss above 2.5% or jitter above 100 ms.
  outcome.bulkTransferDelay = congested ? kBulkDelaySeconds : 0;

  // Pair and encoder flags.
  const std::optional<double> availableBitrate =
      pair != nullptr ? pair->number("availableOutgoingBitrate") : std::nullopt;
  const auto reflexive = [](const std::optional<session::IceRouteUsage::CandidateType>& type) {
    return type == session::IceRouteUsage::CandidateType::srflx ||
           type == session::IceRouteUsage::CandidateType::prflx;
  };
  // Server- or peer-reflexive candidates on either side mark the pair as crossing a NAT.
  const bool natTraversal = reflexive(relayUsage_.localCandidate) || reflexive(relayUsage_.remoteCandidate);
  const std::optional<std::string> limitation =
      outbound != nullptr ? outbound->text("qualityLimitationReason") : std::nullopt;

  // Policy.
  session::AdaptiveStreamPolicy::Inputs policyInputs;
  policyInputs.availableBitrate = availableBitrate;
  policyInputs.feedback = feedback;
  policyInputs.cpuLimited = limitation == "cpu";
  // The viewer counts as interactive when its last interactive input was at most 2.5 s ago.
  policyInputs.interactive = idle <= 2.5;
  policyInputs.sentFrameRate = sentFrameRate;
  policyInputs.encodeMilliseconds = encodeMilliseconds;
  policyInputs.maximumCaptureFrameRate = in.maximumCaptureFrameRate;
  policyInputs.cable = usbRoute;
  policyInputs.captureResolution = in.captureResolution;
  policyInputs.feedbackFresh = fresh;
  policyInputs.capturedFrameRate = captureRate;
  // fittedDirect holds only for an extended or fitted display on a direct route. Remote control is
  // not passed on over the cable.
  policyInputs.fittedDirect = (in.extendedDisplay || in.fittedDisplayActive) &&
                              relayUsage_.route == session::IceRouteUsage::Route::direct;
  policyInputs.extendedDisplay = in.extendedDisplay;
  policyInputs.fittedDisplayActive = in.fittedDisplayActive;
  policyInputs.control = in.control && !usbRoute;
  policyInputs.natTraversal = natTraversal;
  policyInputs.relayed = relayUsage_.route == session::IceRouteUsage::Route::relay;
  policyInputs.bandwidthLimited = limitation == "bandwidth";
  outcome.profile = streamPolicy_.update(policyInputs);

  // Quality sample.
  if (recordsQuality_ && in.controlChannelReady) {
    // The codec is the MIME type of the codec object the outbound video names; any missing link
    // leaves "unnegotiated".
    std::string codec = "unnegotiated";
    if (outbound != nullptr) {
      if (const auto codecID = outbound->text("codecId")) {
        if (const auto* object = report.find(*codecID)) {
          if (const auto mime = object->text("mimeType")) codec = *mime;
        }
      }
    }
    const auto number = [&](const char* key) {
      return outbound != nullptr ? outbound->number(key).value_or(0) : 0.0;
    };
    const auto candidateText = [](const std::optional<session::IceRouteUsage::CandidateType>& type) {
      return type ? std::string(session::rawValue(*type)) : std::string("unknown");
    };
    session::Json sampled = {
        {"sampledAt", in.wallNow},
        {"targetFPS", outcome.profile.fps},
        {"capturedFrames", captured},
        {"encodedFrames", framesEncoded},
        {"sentVideoBytes", videoBytesSent},
        {"codec", codec},
        {"captureFPS", captureRate.value_or(0)},
        {"encodedFPS", sentFrameRate.value_or(0)},
        {"route", relayUsage_.label()},
        {"width", static_cast<std::int64_t>(number("frameWidth"))},
        {"height", static_cast<std::int64_t>(number("frameHeight"))},
        {"availableBitrate", availableBitrate.value_or(0)},
        {"preference", std::string(session::rawValue(feedback.preference))},
        {"requestedResolution", std::string(session::rawValue(
                                    feedback.resolution.value_or(session::StreamingResolution::automatic)))},
        {"targetResolution", std::string(session::rawValue(outcome.profile.effectiveResolution(idle)))},
        {"requestedFPS", feedback.maximumFrameRate.value_or(60)},
        {"sourceFPSLimit", in.maximumCaptureFrameRate},
        {"zoom", feedback.zoom.value_or(1.0)},
        {"remoteControl", in.control},
        {"localCandidateType", candidateText(relayUsage_.localCandidate)},
        {"remoteCandidateType", candidateText(relayUsage_.remoteCandidate)},
        {"feedbackFresh", fresh},
        {"viewerNetwork",
         feedback.cellular ? (*feedback.cellular ? "cellular" : "non-cellular") : "unreported"},
        {"encodeMilliseconds", encodeMilliseconds},
        {"decodeMilliseconds", feedback.decodeMilliseconds},
        {"jitterMilliseconds", feedback.jitterMilliseconds.value_or(0)},
        {"rttMilliseconds", feedback.rtt * 1000},
        {"packetJitterMilliseconds", feedback.packetJitterMilliseconds.value_or(0)},
        {"loss", feedback.loss},
        {"constrained", feedback.constrained},
        {"limitation", limitation.value_or("unknown")},
    };
    // When the bound is reached the oldest sample is dropped before the new one is added, and the
    // outcome carries a copy of the newest.
    if (qualitySamples_.size() >= kMaxQualitySamples) qualitySamples_.pop_front();
    qualitySamples_.push_back(std::move(sampled));
    outcome.qualitySample = qualitySamples_.back();
  }
  return outcome;
}

// The bitrate is clamped into 0 to UINT32_MAX for the sender, and the frame rate goes over as a
// double.
ProfileApplication SessionStatistics::apply(
    const session::StreamProfile& profile,
    const std::function<bool(const rtc::SendParameters&)>& writeSender) {
  ProfileApplication application;
  const std::pair<std::int64_t, std::int64_t> limits{profile.bitrate, profile.fps};
  // The sender is written when its limits differ from what it last took; a failed write left nothing
  // recorded, so it is tried again here even for an unchanged profile.
  if (senderLimits_ != limits) {
    rtc::SendParameters parameters;
    parameters.maxBitrateBitsPerSecond =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(profile.bitrate, 0, UINT32_MAX));
    parameters.maxFramesPerSecond = static_cast<double>(profile.fps);
    if (writeSender && writeSender(parameters)) {
      senderLimits_ = limits;
      application.senderWritten = true;
    } else {
      // Clearing the record makes the next call write again, even for the same profile.
      senderLimits_.reset();
    }
  }
  if (streamProfile_ == profile) return application;
  const auto previous = streamProfile_;
  streamProfile_ = profile;
  application.changed = true;
  // The owner is told on the first profile and when the frame rate, the capture pixel limit or the
  // presence of a reading resolution changes. A change in bitrate alone does not notify it.
  application.notifyOwner = !previous || previous->fps != profile.fps ||
                            previous->capturePixelLimit != profile.capturePixelLimit ||
                            previous->readingResolution.has_value() != profile.readingResolution.has_value();
  return application;
}

}  // namespace varnex::runtime
