/*
 * Two baselines built on GStreamer and webrtcbin alone. BareVideoPipeline links a
 * capture-and-encode pipeline to a decode pipeline through a loopback UDP port, and hands each
 * decoded luma plane to a callback with its arrival time. RawChannelPair puts two webrtcbin
 * elements in separate pipelines, passes ICE candidates straight from one to the other, and drives
 * offer and answer through a chain of promise callbacks. Each text that reaches the answerer goes
 * to a callback with its arrival time. Both callbacks run on GStreamer threads, and users
 * construct an object, then check start() or open() before relying on it.
 */
#pragma once

// The baselines the shared-desktop benchmark measures the host against, in the same run: what GStreamer
// alone does with the same desktop and the same encoder settings, and what a bare webrtcbin data channel
// takes to carry the same small messages. Neither uses any of the host's code.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace varnex::bench_support {

// Reads CLOCK_MONOTONIC in nanoseconds, the same clock as monotonicNs in bench_support.h, so
// arrival times here can be compared with the host's timestamps.
inline std::int64_t bareMonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ximagesrc with XDamage into the host's x264 settings, RTP over loopback UDP, decoded to I420: the
// picture a viewer would get from a pipeline with nothing of ours in it. Each decoded picture goes to
// `decoded` (luma plane, stride, width, height) on the decoder's thread, with its arrival time.
class BareVideoPipeline {
 public:
  using Decoded =
      std::function<void(const std::uint8_t* luma, int stride, int width, int height, std::int64_t at)>;

  // `port` is used by both the sender's udpsink and the receiver's udpsrc. If either description
  // fails to parse, its pointer stays null and start() returns false.
  BareVideoPipeline(const std::string& display, int fps, int bitrateKbps, int port, Decoded decoded)
      : decoded_(std::move(decoded)) {
    // config-interval=-1 has the payloader send SPS and PPS with every IDR frame, so the receiver
    // can decode from any keyframe. sync=false and async=false stop the sink from pacing to the
    // clock or waiting for preroll.
    const std::string send =
        "ximagesrc display-name=" + display +
        " use-damage=true show-pointer=false ! video/x-raw,framerate=" + std::to_string(fps) +
        "/1 ! videoconvert n-threads=4 ! video/x-raw,format=I420 ! x264enc bitrate=" +
        std::to_string(bitrateKbps) +
        " tune=zerolatency speed-preset=ultrafast threads=4 vbv-buf-capacity=100 option-string=level=5.2 ! "
        "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! rtph264pay "
        "config-interval=-1 aggregate-mode=zero-latency pt=96 ! udpsink host=127.0.0.1 port=" +
        std::to_string(port) + " sync=false async=false";
    // The appsink keeps at most 4 decoded pictures and drops the oldest rather than blocking the
    // decoder when the callback falls behind. The 4 MiB socket buffer gives room for bursts of
    // keyframe packets.
    const std::string receive = "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                                " caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-"
                                "rate=90000\" buffer-size=4194304 ! rtph264depay ! h264parse ! avdec_h264 ! "
                                "videoconvert ! video/x-raw,format=I420 ! appsink name=decoded sync=false "
                                "max-buffers=4 drop=true";
    GError* error = nullptr;
    receiver_ = gst_parse_launch(receive.c_str(), &error);
    // gst_parse_launch can return an element and still set a non-fatal error. The error is
    // cleared, so only a null element counts as failure and the GError is empty again before the
    // next call.
    if (error != nullptr) g_clear_error(&error);
    sender_ = gst_parse_launch(send.c_str(), &error);
    if (error != nullptr) g_clear_error(&error);
    if (receiver_ == nullptr || sender_ == nullptr) return;
    // gst_bin_get_by_name returns a reference, which is dropped once the callbacks are installed.
    // The callbacks keep `this`, which is why copying is deleted.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(receiver_), "decoded");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &BareVideoPipeline::sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
  }
  ~BareVideoPipeline() {
    stop();
    if (sender_ != nullptr) gst_object_unref(sender_);
    if (receiver_ != nullptr) gst_object_unref(receiver_);
  }
  BareVideoPipeline(const BareVideoPipeline&) = delete;
  BareVideoPipeline& operator=(const BareVideoPipeline&) = delete;

  // The receiver is set to PLAYING before the sender, so its socket is listening when the first
  // packets leave. An ASYNC state change counts as success.
  [[nodiscard]] bool start() {
    if (sender_ == nullptr || receiver_ == nullptr) return false;
    return gst_element_set_state(receiver_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
           gst_element_set_state(sender_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  // Does nothing for a pipeline that failed to parse. The destructor calls it so that both
  // pipelines reach NULL before they are released.
  void stop() {
    if (sender_ != nullptr) gst_element_set_state(sender_, GST_STATE_NULL);
    if (receiver_ != nullptr) gst_element_set_state(receiver_, GST_STATE_NULL);
  }
  [[nodiscard]] GstElement* sender() const { return sender_; }

 private:
  // The arrival time is taken before the pull and the mapping, so it marks when the appsink got
  // the picture.
  static GstFlowReturn sample(GstAppSink* sink, gpointer data) {
    const std::int64_t at = bareMonotonicNs();
    auto* self = static_cast<BareVideoPipeline*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      // Plane 0 is luma because the caps filter forces I420. The pointer is valid only during the
      // callback, since the frame is unmapped right after it.
      self->decoded_(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                     GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                     GST_VIDEO_FRAME_HEIGHT(&frame), at);
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  Decoded decoded_;
  GstElement* sender_ = nullptr;
  GstElement* receiver_ = nullptr;
};

// Two webrtcbin elements on loopback with one ordered data channel between them, negotiated directly
// (no signalling of ours); `arrived` is called with each text the answerer's channel receives, on the
// SCTP thread, with its arrival time.
class RawChannelPair {
 public:
  using Arrived = std::function<void(const char* text, std::int64_t at)>;

  // Each side gets its own pipeline and webrtcbin. If webrtcbin cannot be made, construction stops
  // early, channel_ stays null and open() never becomes true.
  explicit RawChannelPair(Arrived arrived) : arrived_(std::move(arrived)) {
    for (Side* side : {&offerer_, &answerer_}) {
      side->owner = this;
      side->pipeline = gst_pipeline_new(nullptr);
      side->webrtc = gst_element_factory_make("webrtcbin", nullptr);
      if (side->webrtc == nullptr) return;
      gst_bin_add(GST_BIN(side->pipeline), side->webrtc);
      g_object_set(side->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
      GObject* agent = nullptr;
      g_object_get(side->webrtc, "ice-agent", &agent, nullptr);
      if (agent != nullptr) {
        gboolean added = FALSE;
        g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
        g_object_unref(agent);
      }
      // The callback receives the Side, so candidate() can tell which peer gathered the candidate.
      g_signal_connect(side->webrtc, "on-ice-candidate", G_CALLBACK(&RawChannelPair::candidate), side);
    }
    // Only the answerer watches for incoming channels, because the offerer creates the one
    // channel.
    g_signal_connect(answerer_.webrtc, "on-data-channel", G_CALLBACK(&RawChannelPair::channelArrived), this);
    gst_element_set_state(offerer_.pipeline, GST_STATE_READY);
    gst_element_set_state(answerer_.pipeline, GST_STATE_READY);
    // The channel is created before the offer so that the offer carries the data-channel section.
    // The reference it returns is released in the destructor.
    g_signal_emit_by_name(offerer_.webrtc, "create-data-channel", "raw", nullptr, &channel_);
    gst_element_set_state(offerer_.pipeline, GST_STATE_PLAYING);
    gst_element_set_state(answerer_.pipeline, GST_STATE_PLAYING);
    // Negotiation runs as a chain: offerMade, then offerApplied, then answerMade, each started by
    // the previous promise.
    GstPromise* offered = gst_promise_new_with_change_func(&RawChannelPair::offerMade, this, nullptr);
    g_signal_emit_by_name(offerer_.webrtc, "create-offer", nullptr, offered);
  }
  // Both pipelines go to NULL before anything is released, so no signal handler runs against freed
  // channels.
  ~RawChannelPair() {
    for (Side* side : {&offerer_, &answerer_}) {
      if (side->pipeline != nullptr) gst_element_set_state(side->pipeline, GST_STATE_NULL);
    }
    if (channel_ != nullptr) g_object_unref(channel_);
    if (remote_ != nullptr) g_object_unref(remote_);
    for (Side* side : {&offerer_, &answerer_}) {
      if (side->pipeline != nullptr) gst_object_unref(side->pipeline);
    }
  }
  RawChannelPair(const RawChannelPair&) = delete;
  RawChannelPair& operator=(const RawChannelPair&) = delete;

  GstElement* answererPipeline() const { return answerer_.pipeline; }
  // Requires both that the answerer has seen the channel and that the offerer's end reports OPEN.
  [[nodiscard]] bool open() const {
    if (channel_ == nullptr || !remoteOpen_) return false;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  // A failed send is only cleared, so the message is lost without any report.
  void send(const std::string& text) {
    GError* error = nullptr;
    gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    if (error != nullptr) g_clear_error(&error);
  }

 private:
  struct Side {
    RawChannelPair* owner = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
  };

  // Passes each candidate straight to the other webrtcbin with its m-line index, in place of
  // signalling.
  static void candidate(GstElement*, guint line, gchar* text, gpointer data) {
    auto* side = static_cast<Side*>(data);
    RawChannelPair* self = side->owner;
    GstElement* other = side == &self->offerer_ ? self->answerer_.webrtc : self->offerer_.webrtc;
    g_signal_emit_by_name(other, "add-ice-candidate", line, text);
  }
  // Takes ownership of the promise and releases it. The description copied out of the reply
  // belongs to the caller, which frees it after use.
  static GstWebRTCSessionDescription* take(GstPromise* promise, const char* field) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply != nullptr)
      gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    return description;
  }
  // The answerer's remote description carries a promise, so the answer is created only after the
  // offer has been applied.
  static void offerMade(GstPromise* promise, gpointer data) {
    auto* self = static_cast<RawChannelPair*>(data);
    GstWebRTCSessionDescription* offer = take(promise, "offer");
    if (offer == nullptr) return;
    g_signal_emit_by_name(self->offerer_.webrtc, "set-local-description", offer, nullptr);
    GstPromise* applied = gst_promise_new_with_change_func(&RawChannelPair::offerApplied, self, nullptr);
    g_signal_emit_by_name(self->answerer_.webrtc, "set-remote-description", offer, applied);
    gst_webrtc_session_description_free(offer);
  }
  static void offerApplied(GstPromise* promise, gpointer data) {
    auto* self = static_cast<RawChannelPair*>(data);
    gst_promise_unref(promise);
    GstPromise* answered = gst_promise_new_with_change_func(&RawChannelPair::answerMade, self, nullptr);
    g_signal_emit_by_name(self->answerer_.webrtc, "create-answer", nullptr, answered);
  }
  // Once both descriptions are set, ICE connects on the candidates relayed by candidate().
  static void answerMade(GstPromise* promise, gpointer data) {
    auto* self = static_cast<RawChannelPair*>(data);
    GstWebRTCSessionDescription* answer = take(promise, "answer");
    if (answer == nullptr) return;
    g_signal_emit_by_name(self->answerer_.webrtc, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(self->offerer_.webrtc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
  }
  // Keeps a reference to the answerer's channel. The flag is set on a webrtcbin thread and read by
  // open(), which is why it is atomic.
  static void channelArrived(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<RawChannelPair*>(data);
    self->remote_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    g_signal_connect(channel, "on-message-string", G_CALLBACK(&RawChannelPair::message), self);
    self->remoteOpen_ = true;
  }
  // The arrival time is taken before the callback runs, so the callback's own work is not counted.
  static void message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    const std::int64_t at = bareMonotonicNs();
    static_cast<RawChannelPair*>(data)->arrived_(text, at);
  }

  Arrived arrived_;
  Side offerer_;
  Side answerer_;
  GstWebRTCDataChannel* channel_ = nullptr;
  GstWebRTCDataChannel* remote_ = nullptr;
  std::atomic<bool> remoteOpen_{false};
};

}  // namespace varnex::bench_support
