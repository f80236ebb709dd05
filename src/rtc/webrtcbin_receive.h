#pragma once

#include "rtc/media_source.h"

#include <gst/gst.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace varnex::rtc {

// Where one transceiver's received media goes. Shared between the transceiver (main thread sets the
// sinks) and its decode chain (library threads call them).
class ReceiveSinks {
 public:
  void setVideo(VideoFrameSink sink);
  void setAudio(AudioSink sink);
  void deliverVideo(const VideoFrameView& frame);
  void deliverAudio(std::span<const std::int16_t> samples);
  void notePlayoutDelay(PlayoutDelay delay);
  // The id the sender writes the playout delay under; 0 when it was not negotiated.
  void setPlayoutDelayId(int id) { playoutDelayId_ = id; }
  [[nodiscard]] int playoutDelayId() const { return playoutDelayId_; }
  [[nodiscard]] std::optional<PlayoutDelay> lastPlayoutDelay() const;
  void detach();

 private:
  mutable std::mutex mutex_;
  VideoFrameSink video_;
  AudioSink audio_;
  std::optional<PlayoutDelay> playoutDelay_;
  bool detached_ = false;
  std::atomic<int> playoutDelayId_{0};
};

// The sinks of every transceiver of one connection, found by webrtcbin's transceiver object. Any thread.
class ReceiveRegistry {
 public:
  [[nodiscard]] std::shared_ptr<ReceiveSinks> sinksFor(const void* transceiver);
  void detachAll();

 private:
  std::mutex mutex_;
  std::map<const void*, std::shared_ptr<ReceiveSinks>> sinks_;
};

// Builds the decode chain for a new webrtcbin src pad (depayloader, decoder, appsink) inside `pipeline`
// and links it. Called from webrtcbin's "pad-added" on a library thread.
void buildReceiveChain(GstElement* pipeline, GstPad* webrtcSrc, std::shared_ptr<ReceiveSinks> sinks);

}  // namespace varnex::rtc
