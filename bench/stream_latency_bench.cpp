// Source-to-decoded latency of the desktop stream: a host connection configured as the live session
// configures its video (send-only H.264 with the playout delay, max-bundle, loopback only) and a viewer
// connection that decodes, both on webrtcbin in this process over loopback.
//
// Each source picture carries its frame number in a row of 16x16 black/white blocks (32 bits and a
// CRC-16), aligned to the encoder's macroblocks so they survive compression. The viewer reads the number
// back from the decoded I420 picture; the latency is the time from the call that hands the picture to the
// source to the decoded-frame callback, both on CLOCK_MONOTONIC. Probes on the host's encoder, payloader
// and ICE sink follow the same picture (by its stamp, running time and RTP timestamp) to split that time
// into stages: the source's copy, conversion, encoding, packetizing, the host's send path, and the viewer
// (loopback, SRTP, jitter buffer, depayloading, decoding).
//
// Time to first frame runs from setting the answer on the host to the decoding of the first key frame that
// left the host after the handshake (the decoder's earlier output is built on missing references).
//
// Prints, per configuration: p50/p95/p99 latency, the stage split, time to first frame and its steps,
// frame sizes, and CPU in cores (host encode chain, host total, the rest of the process), with the load
// average before and after: the figures depend on what else the machine runs.
//
//   stream_latency_bench [--seconds S] [--warmup S] [--only 720p30|1080p60] [--threads]
//                        [--set factory.property=value]...
// --threads lists CPU by thread name; --set changes an element of the host's video source (x264enc.threads=4,
// videoconvert.n-threads=2, ...) to try a configuration before changing it in the source.
#include "bench_support.h"
#include "rtc/gst_video_source.h"
#include "rtc/offline_usb_webrtc.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"

#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace varnex::bench_support;

using namespace varnex;
using testing_support::TestPeer;

// ---- The stamp -------------------------------------------------------------------------------------

void drawStamp(std::uint8_t* bgrx, int stride, std::uint32_t number) {
  const std::uint64_t word = (std::uint64_t{number} << 16) | crc16(number);
  for (int bit = 0; bit < kStampBits; ++bit) {
    const std::uint8_t shade = ((word >> (kStampBits - 1 - bit)) & 1) != 0 ? 255 : 0;
    for (int row = 0; row < kBlock; ++row) {
      std::memset(bgrx + static_cast<std::ptrdiff_t>(row) * stride + bit * kBlock * 4, shade, kBlock * 4);
    }
  }
}

// ---- The desktop -----------------------------------------------------------------------------------

// A document scrolling under a still window frame, with a moving picture in one corner: every picture
// differs from the last over most of the screen, as when a user scrolls a web page with a video on it.
class Desktop {
 public:
  Desktop(int width, int height) : width_(width), height_(height) {
    canvas_.assign(static_cast<std::size_t>(width) * height * 3 * 4, 0xF4);
    std::uint32_t random = 0x12345678;
    auto next = [&random] { return random = random * 1664525 + 1013904223; };
    const int canvasHeight = height * 3;
    auto fill = [this](int x0, int y0, int w, int h, std::uint32_t bgr) {
      for (int y = y0; y < y0 + h; ++y) {
        auto* pixel = row(y) + x0 * 4;
        for (int x = 0; x < w; ++x, pixel += 4) {
          pixel[0] = static_cast<std::uint8_t>(bgr);
          pixel[1] = static_cast<std::uint8_t>(bgr >> 8);
          pixel[2] = static_cast<std::uint8_t>(bgr >> 16);
        }
      }
    };
    // Lines of "words": dark glyph-sized runs with texture, as text renders.
    const int margin = width / 8;
    for (int y = 40; y + 14 < canvasHeight; y += 22) {
      if (next() % 9 == 0) {  // now and then an illustration instead of text
        const int h = std::min(canvasHeight - y - 1, 120 + static_cast<int>(next() % 120));
        const int w = width / 3 + static_cast<int>(next() % static_cast<unsigned>(width / 3));
        for (int band = 0; band < h; ++band) {
          const std::uint32_t colour = (next() & 0x3F3F3F) + ((band * 3) & 0xFF) * 0x010101u / 2;
          fill(margin, y + band, w, 1, colour);
        }
        y += h;
        continue;
      }
      int x = margin;
      const int end = width - margin - static_cast<int>(next() % static_cast<unsigned>(width / 4));
      while (x < end) {
        const int word = 12 + static_cast<int>(next() % 60);
        for (int gx = x; gx < std::min(x + word, end); ++gx) {
          for (int gy = 0; gy < 12; ++gy) {
            if (((next() >> 13) & 3) != 0) continue;
            auto* pixel = row(y + gy) + gx * 4;
            pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(20 + (next() >> 27));
          }
        }
        x += word + 7;
      }
    }
    for (int i = 0; i < 256; ++i) {
      wave_[static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(64 + 63 * std::sin(2 * M_PI * i / 256.0));
    }
  }

  // Picture `number` into `bgrx` (width * 4 bytes a row), stamped.
  void render(std::uint32_t number, std::uint8_t* bgrx) const {
    const int stride = width_ * 4;
    const int offset = static_cast<int>((number * 4) % static_cast<std::uint32_t>(height_ * 2));
    for (int y = 0; y < height_; ++y) {
      std::memcpy(bgrx + static_cast<std::ptrdiff_t>(y) * stride, row(offset + y),
                  static_cast<std::size_t>(stride));
    }
    // Window chrome that stays: a title bar and a side panel.
    for (int y = kBlock; y < kBlock + 32; ++y)
      std::memset(bgrx + static_cast<std::ptrdiff_t>(y) * stride, 0x3A, static_cast<std::size_t>(stride));
    for (int y = kBlock + 32; y < height_; ++y) {
      std::memset(bgrx + static_cast<std::ptrdiff_t>(y) * stride, 0xE0,
                  static_cast<std::size_t>(width_ / 10) * 4);
    }
    // The moving picture: a quarter of the width, bottom right.
    const int pw = width_ / 4;
    const int ph = height_ / 4;
    const int px = width_ - pw - 24;
    const int py = height_ - ph - 24;
    const auto t = static_cast<std::size_t>(number);
    for (int y = 0; y < ph; ++y) {
      auto* pixel = bgrx + static_cast<std::ptrdiff_t>(py + y) * stride + px * 4;
      const std::uint8_t vertical = wave_[(static_cast<std::size_t>(y) * 2 + t * 5) & 255];
      for (int x = 0; x < pw; ++x, pixel += 4) {
        const std::uint8_t horizontal = wave_[(static_cast<std::size_t>(x) + t * 3) & 255];
        pixel[0] = static_cast<std::uint8_t>(horizontal + vertical);
        pixel[1] = static_cast<std::uint8_t>(horizontal * 2 - vertical / 2);
        pixel[2] = static_cast<std::uint8_t>(vertical * 2);
      }
    }
    drawStamp(bgrx, stride, number);
  }

 private:
  std::uint8_t* row(int y) { return canvas_.data() + static_cast<std::ptrdiff_t>(y) * width_ * 4; }
  const std::uint8_t* row(int y) const {
    return canvas_.data() + static_cast<std::ptrdiff_t>(y) * width_ * 4;
  }

  int width_;
  int height_;
  std::vector<std::uint8_t> canvas_;
  std::array<std::uint8_t, 256> wave_{};
};

// ---- Timelines ---------------------------------------------------------------------------------------

// When each numbered picture passed each point; 0 = not seen. Written on several threads, read at the end.
struct Timeline {
  explicit Timeline(std::size_t frames)
      : pushed(frames),
        handedOver(frames),
        encoderIn(frames),
        encoderOut(frames),
        sent(frames),
        onSocket(frames),
        decoded(frames) {}
  std::vector<std::atomic<std::int64_t>> pushed;
  std::vector<std::atomic<std::int64_t>> handedOver;  // pushFrame returned
  std::vector<std::atomic<std::int64_t>> encoderIn;
  std::vector<std::atomic<std::int64_t>> encoderOut;
  std::vector<std::atomic<std::int64_t>> sent;      // the payloader's last packet of the picture
  std::vector<std::atomic<std::int64_t>> onSocket;  // that packet, encrypted, reaching the host's ICE sink
  std::vector<std::atomic<std::int64_t>> decoded;
  [[nodiscard]] std::size_t size() const { return pushed.size(); }
  static void note(std::vector<std::atomic<std::int64_t>>& points, std::uint32_t number, std::int64_t at) {
    if (number < points.size()) {
      std::int64_t expected = 0;
      points[number].compare_exchange_strong(expected, at);
    }
  }
};

// A buffer's running time on `pad`: what identifies a picture across the encoder, which moves PTS and
// segment together.
GstClockTime runningTime(GstPad* pad, GstBuffer* buffer) {
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (event == nullptr) return GST_CLOCK_TIME_NONE;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const GstClockTime time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  gst_event_unref(event);
  return time;
}

// Probes on the host's encoder and payloader: the encoder's input is read for its stamp, and the running
// time carries the number on to the encoded picture and its packets.
class HostProbes {
 public:
  HostProbes(rtc::GstVideoSource& source, Timeline& timeline) : timeline_(timeline) {
    GstElement* encoder = nullptr;
    GstIterator* elements = gst_bin_iterate_elements(GST_BIN(source.bin()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      const char* klass =
          factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : "";
      if (klass != nullptr && std::strstr(klass, "Encoder") != nullptr) encoder = element;
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    if (encoder == nullptr) return;
    addProbe(encoder, "sink", GST_PAD_PROBE_TYPE_BUFFER, encoderInput);
    addProbe(encoder, "src", GST_PAD_PROBE_TYPE_BUFFER, encoderOutput);
    addProbe(source.payloader(), "src",
             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
             payloaderOutput);
  }

  // Once the connection runs: the ICE sink of the host's pipeline (webrtcbin makes it with the transport).
  bool watchSocket(GstElement* anyHostElement) {
    GstElement* top = anyHostElement;
    gst_object_ref(top);
    while (GstObject* parent = gst_object_get_parent(GST_OBJECT(top))) {
      gst_object_unref(top);
      top = GST_ELEMENT(parent);
    }
    bool found = false;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(top));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (!found && factory != nullptr &&
          std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesink") == 0) {
        addProbe(element, "sink",
                 static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                 socketInput);
        found = true;
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    gst_object_unref(top);
    return found;
  }

  // When the first video packet reached the ICE sink (after the DTLS handshake), and when key frames left
  // the encoder.
  [[nodiscard]] std::int64_t firstVideoOnSocket() const { return firstVideoOnSocket_; }
  struct KeyFrame {
    std::int64_t encodedAt = 0;
    std::optional<std::uint32_t> number;
  };
  [[nodiscard]] std::vector<KeyFrame> keyFrames() {
    std::lock_guard lock(mutex_);
    return keyFrames_;
  }
  // The largest encoded key frame and other frame so far, in bytes.
  [[nodiscard]] std::pair<std::size_t, std::size_t> largestFrames() {
    std::lock_guard lock(mutex_);
    return {largestKeyFrame_, largestDeltaFrame_};
  }

 private:
  void addProbe(GstElement* element, const char* padName, GstPadProbeType type,
                GstPadProbeCallback callback) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    gst_pad_add_probe(pad, type, callback, this, nullptr);
    gst_object_unref(pad);
  }

  std::optional<std::uint32_t> numberAt(GstPad* pad, GstBuffer* buffer) {
    const GstClockTime time = runningTime(pad, buffer);
    std::lock_guard lock(mutex_);
    const auto found = numbers_.find(time);
    if (found == numbers_.end()) return std::nullopt;
    return found->second;
  }

  static GstPadProbeReturn encoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HostProbes*>(data);
    const std::int64_t now = monotonicNs();
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return GST_PAD_PROBE_OK;
    GstVideoInfo video;
    const bool known = gst_video_info_from_caps(&video, caps);
    gst_caps_unref(caps);
    GstVideoFrame frame;
    if (!known || !gst_video_frame_map(&frame, &video, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const auto number = readStamp(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                  GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_INFO_WIDTH(&video),
                                  GST_VIDEO_INFO_HEIGHT(&video));
    gst_video_frame_unmap(&frame);
    if (!number) return GST_PAD_PROBE_OK;
    Timeline::note(self->timeline_.encoderIn, *number, now);
    std::lock_guard lock(self->mutex_);
    self->numbers_[runningTime(pad, buffer)] = *number;
    while (self->numbers_.size() > 256) self->numbers_.erase(self->numbers_.begin());
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn encoderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HostProbes*>(data);
    const std::int64_t now = monotonicNs();
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto number = self->numberAt(pad, buffer);
    if (number) Timeline::note(self->timeline_.encoderOut, *number, now);
    std::lock_guard lock(self->mutex_);
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      self->keyFrames_.push_back(KeyFrame{now, number});
      self->largestKeyFrame_ = std::max(self->largestKeyFrame_, gst_buffer_get_size(buffer));
    } else {
      self->largestDeltaFrame_ = std::max(self->largestDeltaFrame_, gst_buffer_get_size(buffer));
    }
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn payloaderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HostProbes*>(data);
    const std::int64_t now = monotonicNs();
    auto inspect = [self, pad, now](GstBuffer* buffer) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
      const bool last = gst_rtp_buffer_get_marker(&rtp);
      const std::uint32_t rtpTime = gst_rtp_buffer_get_timestamp(&rtp);
      const std::uint8_t payloadType = gst_rtp_buffer_get_payload_type(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      if (!last) return;
      if (const auto number = self->numberAt(pad, buffer)) {
        Timeline::note(self->timeline_.sent, *number, now);
        std::lock_guard lock(self->mutex_);
        self->payloadType_ = payloadType;
        self->byRtpTime_[rtpTime] = *number;
        while (self->byRtpTime_.size() > 256) self->byRtpTime_.erase(self->byRtpTime_.begin());
      }
    };
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) inspect(gst_buffer_list_get(list, i));
    } else {
      inspect(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
  }

  // The ICE sink's input: SRTP leaves the RTP header in the clear, so the picture's last packet is found
  // by its marker bit, payload type and timestamp. RTCP shares the socket (payload types 200 to 204 with
  // the marker bit set); its types never equal the video's.
  static GstPadProbeReturn socketInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HostProbes*>(data);
    const std::int64_t now = monotonicNs();
    auto inspect = [self, now](GstBuffer* buffer) {
      std::array<std::uint8_t, 8> header{};
      if (gst_buffer_extract(buffer, 0, header.data(), header.size()) != header.size()) return;
      if ((header[0] >> 6) != 2 || (header[1] & 0x80) == 0) return;
      const std::uint32_t rtpTime = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                                    (std::uint32_t{header[6]} << 8) | header[7];
      std::lock_guard lock(self->mutex_);
      if ((header[1] & 0x7F) != self->payloadType_) return;
      std::int64_t none = 0;
      self->firstVideoOnSocket_.compare_exchange_strong(none, now);
      if (const auto found = self->byRtpTime_.find(rtpTime); found != self->byRtpTime_.end()) {
        Timeline::note(self->timeline_.onSocket, found->second, now);
      }
    };
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) inspect(gst_buffer_list_get(list, i));
    } else {
      inspect(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
  }

  Timeline& timeline_;
  std::mutex mutex_;
  std::map<GstClockTime, std::uint32_t> numbers_;
  std::map<std::uint32_t, std::uint32_t> byRtpTime_;
  int payloadType_ = -1;
  std::atomic<std::int64_t> firstVideoOnSocket_{0};
  std::vector<KeyFrame> keyFrames_;
  std::size_t largestKeyFrame_ = 0;
  std::size_t largestDeltaFrame_ = 0;
};

// ---- Capture -----------------------------------------------------------------------------------------

// Renders and pushes numbered pictures at the frame rate from its own thread, on absolute deadlines, as
// capture does. Counts the CPU the source's copy takes on this thread (the host's share of it).
class FramePump {
 public:
  FramePump(rtc::VideoSource& source, const Desktop& desktop, int width, int height, int fps,
            Timeline& timeline)
      : pixels_(static_cast<std::size_t>(width) * height * 4) {
    thread_ = std::jthread([this, &source, &desktop, &timeline, width, height, fps](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "bench-capture");
      const std::int64_t period = 1'000'000'000 / fps;
      const std::int64_t start = monotonicNs();
      for (std::uint32_t number = 0; !stop.stop_requested() && number < timeline.size(); ++number) {
        desktop.render(number, pixels_.data());
        const std::int64_t deadline = start + static_cast<std::int64_t>(number) * period;
        if (monotonicNs() > deadline + period) {
          ++late;  // this thread fell a whole frame behind (a loaded machine); the picture still goes
        }
        while (monotonicNs() < deadline) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - monotonicNs()));
        }
        rtc::VideoFrameView frame;
        frame.width = width;
        frame.height = height;
        frame.format = rtc::PixelFormat::bgrx;
        frame.planes[0] = pixels_.data();
        frame.strides[0] = width * 4;
        const std::int64_t cpuBefore = threadCpuNs();
        const std::int64_t at = monotonicNs();
        frame.timestampNs = at;
        Timeline::note(timeline.pushed, number, at);
        if (source.pushFrame(frame)) {
          ++taken;
          Timeline::note(timeline.handedOver, number, monotonicNs());
        } else {
          ++refused;
        }
        handoffCpuNs += threadCpuNs() - cpuBefore;
      }
    });
  }

  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::atomic<int> late{0};
  std::atomic<std::int64_t> handoffCpuNs{0};

 private:
  std::vector<std::uint8_t> pixels_;
  std::jthread thread_;
};

// ---- CPU per thread ------------------------------------------------------------------------------

std::map<long, ThreadCpu> readThreads() {
  std::map<long, ThreadCpu> threads;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(entry.path().filename().string());
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    if (values.size() < 13) continue;  // state is field 3; utime and stime are fields 14 and 15
    const long long clockTicks = std::stoll(values[11]) + std::stoll(values[12]);
    threads[tid] = ThreadCpu{stat.substr(open + 1, close - open - 1), clockTicks * 1'000'000'000 / ticks};
  }
  return threads;
}

// ---- Figures -------------------------------------------------------------------------------------

std::string spread(const std::vector<double>& values) {
  char text[160];
  std::snprintf(text, sizeof text, "p50 %6.2f  p95 %6.2f  p99 %6.2f  max %6.2f", percentile(values, 0.5),
                percentile(values, 0.95), percentile(values, 0.99), percentile(values, 1.0));
  return text;
}

struct Configuration {
  const char* name;
  int width;
  int height;
  int fps;
  std::uint32_t bitrate;  // what the session's stream policy sets for the class at start
};

struct Options {
  double warmupSeconds = 2;
  double seconds = 10;
  std::string only;
  bool threads = false;
  std::vector<std::string> settings;  // "factory.property=value", for trying the host's elements
};

// Sets "factory.property=value" on every element of that factory in the host's video source.
bool applySetting(rtc::GstVideoSource& source, const std::string& setting) {
  const auto dot = setting.find('.');
  const auto equals = setting.find('=');
  if (dot == std::string::npos || equals == std::string::npos || equals < dot) return false;
  const std::string factoryName = setting.substr(0, dot);
  const std::string property = setting.substr(dot + 1, equals - dot - 1);
  const std::string value = setting.substr(equals + 1);
  bool applied = false;
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(source.bin()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && factoryName == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), property.c_str()) != nullptr) {
      gst_util_set_object_arg(G_OBJECT(element), property.c_str(), value.c_str());
      applied = true;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return applied;
}

bool failed(const char* step) {
  std::printf("   failed: %s\n", step);
  return false;
}

bool run(const Configuration& configuration, const Options& options) {
  std::printf("== %s: %dx%d@%d, %.1f Mb/s, measured %.0f s after %.0f s warm-up; load %s\n",
              configuration.name, configuration.width, configuration.height, configuration.fps,
              configuration.bitrate / 1e6, options.seconds, options.warmupSeconds, loadAverage().c_str());
  std::fflush(stdout);
  const Desktop desktop(configuration.width, configuration.height);
  Timeline timeline(
      static_cast<std::size_t>(configuration.fps * (options.warmupSeconds + options.seconds + 30)));

  rtc::WebrtcbinPeerConnectionFactory factory;
  rtc::PeerConnectionConfiguration hostConfiguration;
  rtc::OfflineUSBWebRTC::configure(hostConfiguration);
  TestPeer host{factory, hostConfiguration};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  if (!host.connection || !viewer.connection) {
    std::printf("   no connection: is webrtcbin installed?\n");
    return false;
  }
  auto source = std::dynamic_pointer_cast<rtc::GstVideoSource>(factory.createVideoSource());
  if (!source) {
    std::printf("   no video source: is an H.264 encoder installed?\n");
    return false;
  }
  source->setOutputSize(configuration.width, configuration.height);
  for (const auto& setting : options.settings) {
    if (!applySetting(*source, setting)) return failed(("the setting " + setting).c_str());
  }
  auto sent = host.connection->addTransceiver(
      rtc::MediaKind::video,
      rtc::TransceiverInit{rtc::TransceiverDirection::sendOnly, {"SESSION"}, "desktop", source, nullptr});
  if (!sent || !rtc::OfflineUSBWebRTC::setPlayoutNegotiation(true, **sent)) {
    std::printf("   the video transceiver was refused\n");
    return false;
  }
  // As the session: H.264 first, and the send parameters its first statistics pass sets.
  if (!(*sent)->setCodecPreferences(factory.senderCodecs(rtc::MediaKind::video))) {
    return failed("the codec preferences");
  }
  if (!(*sent)->setSendParameters(rtc::SendParameters{configuration.bitrate, double(configuration.fps)})) {
    return failed("the send parameters");
  }
  HostProbes probes(*source, timeline);

  // Capture runs from the start, as the desktop does while the viewer connects.
  FramePump pump(*source, desktop, configuration.width, configuration.height, configuration.fps, timeline);

  // Offer and answer as the session does them: each without trickle, its candidates inside.
  auto gathered = [](TestPeer& peer) {
    return testing_support::waitUntil(
        [&] { return peer.connection->iceGatheringState() == rtc::IceGatheringState::complete; });
  };
  auto offer = host.create(true);
  if (!offer || !host.apply(*offer, true) || !gathered(host)) return failed("the host's offer");
  offer = rtc::SessionDescription{rtc::SdpType::offer, host.connection->localDescription()->sdp};
  if (!probes.watchSocket(source->bin())) std::printf("   (the host's ICE sink was not found)\n");
  if (!viewer.apply(*offer, false)) return failed("the viewer taking the offer");
  auto answer = viewer.create(false);
  if (!answer) return failed("the viewer's answer");
  // webrtcbin makes the receiving transceiver while answering; its sink is set before the answer applies.
  std::shared_ptr<rtc::RtpTransceiver> received;
  for (auto& transceiver : viewer.connection->transceivers()) {
    if (transceiver->kind() == rtc::MediaKind::video) received = transceiver;
  }
  if (!received) return failed("the viewer's video transceiver");
  std::atomic<std::int64_t> firstFrameAt{0};
  std::atomic<std::int64_t> firstOutputAt{0};
  std::atomic<int> decodedFrames{0};
  std::atomic<int> unreadable{0};
  received->setVideoSink([&](const rtc::VideoFrameView& frame) {
    const std::int64_t now = monotonicNs();
    ++decodedFrames;
    std::int64_t none = 0;
    firstOutputAt.compare_exchange_strong(none, now);
    // The decoder also puts out pictures it could not decode whole (before the first key frame, after a
    // loss), which may or may not carry a readable stamp.
    const auto number = readStamp(frame.planes[0], frame.strides[0], frame.width, frame.height);
    if (!number) {
      ++unreadable;
      return;
    }
    none = 0;
    firstFrameAt.compare_exchange_strong(none, now);
    Timeline::note(timeline.decoded, *number, now);
  });
  if (!viewer.apply(*answer, true) || !gathered(viewer)) return failed("the viewer's answer");
  answer = rtc::SessionDescription{rtc::SdpType::answer, viewer.connection->localDescription()->sdp};
  const std::int64_t answerAt = monotonicNs();
  if (!host.apply(*answer, false)) return failed("the host taking the answer");
  std::int64_t connectedAt = 0;
  if (!testing_support::waitUntil(
          [&] {
            if (connectedAt == 0 && host.connected()) connectedAt = monotonicNs();
            return firstFrameAt != 0;
          },
          std::chrono::seconds(10))) {
    std::printf("   no frame decoded within 10 s of the answer\n");
    return false;
  }

  testing_support::drainEvents(std::chrono::milliseconds(static_cast<int>(options.warmupSeconds * 1000)));
  const auto hostNames = pipelineElementNames(source->bin());
  const auto threadsBefore = readThreads();
  rusage usageBefore{};
  getrusage(RUSAGE_SELF, &usageBefore);
  const std::int64_t handoffBefore = pump.handoffCpuNs;
  const auto countersBefore = source->counters();
  const std::int64_t windowStart = monotonicNs();
  testing_support::drainEvents(std::chrono::milliseconds(static_cast<int>(options.seconds * 1000)));
  const std::int64_t windowEnd = monotonicNs();
  const auto threadsAfter = readThreads();
  rusage usageAfter{};
  getrusage(RUSAGE_SELF, &usageAfter);
  const std::int64_t handoff = pump.handoffCpuNs - handoffBefore;
  const auto countersAfter = source->counters();
  // Pictures pushed near the end of the window get a moment to arrive.
  testing_support::drainEvents(std::chrono::milliseconds(500));
  const int late = pump.late;
  const int refused = pump.refused;
  host.connection->close();
  viewer.connection->close();

  // Latency and stages of the pictures pushed inside the window.
  std::vector<double> total, copy, convert, encode, packetize, hostSend, viewerSide;
  int pushed = 0;
  int lost = 0;
  const auto ms = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };
  for (std::size_t n = 0; n < timeline.size(); ++n) {
    const std::int64_t at = timeline.pushed[n];
    if (at < windowStart || at >= windowEnd) continue;
    ++pushed;
    const std::int64_t handed = timeline.handedOver[n], in = timeline.encoderIn[n],
                       out = timeline.encoderOut[n], onWire = timeline.sent[n], socket = timeline.onSocket[n],
                       shown = timeline.decoded[n];
    if (shown == 0) {
      ++lost;
      continue;
    }
    total.push_back(ms(at, shown));
    if (handed != 0 && in != 0 && out != 0 && onWire != 0 && socket != 0) {
      copy.push_back(ms(at, handed));
      convert.push_back(ms(handed, in));
      encode.push_back(ms(in, out));
      packetize.push_back(ms(out, onWire));
      hostSend.push_back(ms(onWire, socket));
      viewerSide.push_back(ms(socket, shown));
    }
  }
  const double seconds = static_cast<double>(windowEnd - windowStart) / 1e9;
  const double encoded = static_cast<double>(countersAfter.framesEncoded - countersBefore.framesEncoded);

  // CPU: the host's threads are the ones named after an element of its pipeline (GStreamer names a
  // streaming thread "<element>:<pad>"; the encoder's worker threads inherit its streaming thread's name).
  // GLib's pool threads ("pool-<program>") are the host converter's workers: the viewer's converter has
  // nothing to do (the decoder already gives I420), and nothing else here uses a GLib pool while streaming.
  const std::string encoderThread = [&] {
    gchar* name = nullptr;
    GstIterator* elements = gst_bin_iterate_sources(GST_BIN(source->bin()));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      name = gst_object_get_name(GST_OBJECT(g_value_get_object(&item)));
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    std::string text = name != nullptr ? std::string(name) + ":src" : "";
    g_free(name);
    return text.substr(0, 15);
  }();
  // The capture thread counts for the host only with the source's copy (handoff).
  double encodeCores = 0, hostCores = static_cast<double>(handoff) / 1e9 / seconds, otherCores = 0;
  std::map<std::string, std::pair<int, double>> byName;  // name -> threads, cores
  for (const auto& [tid, after] : threadsAfter) {
    const auto before = threadsBefore.find(tid);
    const std::int64_t used = after.cpuNs - (before != threadsBefore.end() ? before->second.cpuNs : 0);
    const double cores = static_cast<double>(used) / 1e9 / seconds;
    auto& entry = byName[after.name];
    ++entry.first;
    entry.second += cores;
    const auto colon = after.name.find(':');
    const bool hostThread = colon != std::string::npos && hostNames.contains(after.name.substr(0, colon));
    const bool converterWorker = after.name.starts_with("pool-");
    if (after.name == encoderThread || converterWorker) encodeCores += cores;
    if (hostThread || converterWorker) {
      hostCores += cores;
    } else if (after.name != "bench-capture") {
      otherCores += cores;
    }
  }
  const auto cpuSeconds = [](const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double processCores = (cpuSeconds(usageAfter) - cpuSeconds(usageBefore)) / seconds;

  const double p50 = percentile(total, 0.5);
  const double p99 = percentile(total, 0.99);
  std::printf(
      "   frames in window: pushed %d (source refused %d overall, capture late %d overall), decoded "
      "%zu, not decoded %d, unreadable stamps %d of %d decoded overall\n",
      pushed, refused, late, total.size(), lost, static_cast<int>(unreadable),
      static_cast<int>(decodedFrames));
  std::printf("   latency ms       %s\n", spread(total).c_str());
  std::printf("     pushFrame      %s   (the source's copy)\n", spread(copy).c_str());
  std::printf("     ->encoder      %s   (queue, convert to I420)\n", spread(convert).c_str());
  std::printf("     encode         %s   (encoder's mean by its counters %.2f)\n", spread(encode).c_str(),
              encoded > 0
                  ? (countersAfter.totalEncodeSeconds - countersBefore.totalEncodeSeconds) / encoded * 1e3
                  : NAN);
  std::printf("     packetize      %s\n", spread(packetize).c_str());
  std::printf("     host send      %s   (RTP session, SRTP, DTLS thread, to the ICE sink)\n",
              spread(hostSend).c_str());
  std::printf("     viewer         %s   (loopback, SRTP, jitter buffer, depay, decode)\n",
              spread(viewerSide).c_str());
  // The first frame: the first key frame whose packets left the host after the handshake, or the first
  // picture decoded after it (the decoder's earlier output is built on missing references).
  const auto sinceAnswer = [answerAt](std::int64_t at) {
    return at != 0 ? std::to_string((at - answerAt) / 1'000'000) + " ms" : std::string("-");
  };
  std::optional<HostProbes::KeyFrame> firstKey;
  for (const auto& key : probes.keyFrames()) {
    if (key.number && timeline.onSocket[*key.number] != 0) {
      firstKey = key;
      break;
    }
  }
  std::int64_t firstPictureAt = 0;
  for (std::size_t n = firstKey ? *firstKey->number : timeline.size(); n < timeline.size(); ++n) {
    if (timeline.decoded[n] != 0) {
      firstPictureAt = timeline.decoded[n];
      break;
    }
  }
  const double firstFrameMs =
      firstPictureAt != 0 ? static_cast<double>(firstPictureAt - answerAt) / 1e6 : NAN;
  std::printf(
      "   first frame      %.0f ms after the answer was set: ICE connected seen at %s, first video "
      "packet on the host's socket at %s, key frame encoded at %s and on the socket at %s; the "
      "decoder's first output of any kind at %s\n",
      firstFrameMs, sinceAnswer(connectedAt).c_str(), sinceAnswer(probes.firstVideoOnSocket()).c_str(),
      sinceAnswer(firstKey ? firstKey->encodedAt : 0).c_str(),
      sinceAnswer(firstKey ? timeline.onSocket[*firstKey->number].load() : 0).c_str(),
      sinceAnswer(firstOutputAt).c_str());
  const auto [largestKey, largestDelta] = probes.largestFrames();
  std::printf("   frame sizes      largest key frame %zu KB, largest other frame %zu KB\n", largestKey / 1024,
              largestDelta / 1024);
  std::printf(
      "   encoded          %.1f fps, %.2f Mb/s\n", encoded / seconds,
      static_cast<double>(countersAfter.rtpBytesSent - countersBefore.rtpBytesSent) * 8 / seconds / 1e6);
  std::printf(
      "   CPU cores        host encode chain %.2f (thread %s, the encoder's and converter's workers), host "
      "total "
      "%.2f, rest of process %.2f (viewer and shared library threads), process %.2f\n",
      encodeCores, encoderThread.c_str(), hostCores, otherCores, processCores);
  if (options.threads) {
    for (const auto& [name, entry] : byName) {
      if (entry.second >= 0.005)
        std::printf("     %-16s x%-3d %.3f\n", name.c_str(), entry.first, entry.second);
    }
  }
  if (configuration.fps == 60 && configuration.height == 1080) {
    std::printf(
        "   goals            p50 %.2f <= 12: %s; p99 %.2f <= 25: %s; first frame %.0f <= 1000: %s; "
        "encode %.2f <= 1 core: %s\n",
        p50, p50 <= 12 ? "met" : "MISSED", p99, p99 <= 25 ? "met" : "MISSED", firstFrameMs,
        firstFrameMs <= 1000 ? "met" : "MISSED", encodeCores, encodeCores <= 1 ? "met" : "MISSED");
  }
  std::printf("   load after       %s\n", loadAverage().c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seconds" && i + 1 < argc) {
      options.seconds = std::stod(argv[++i]);
    } else if (argument == "--warmup" && i + 1 < argc) {
      options.warmupSeconds = std::stod(argv[++i]);
    } else if (argument == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (argument == "--set" && i + 1 < argc) {
      options.settings.push_back(argv[++i]);
    } else if (argument == "--threads") {
      options.threads = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--warmup S] [--only 720p30|1080p60] [--threads] [--set "
                   "factory.property=value]...\n",
                   argv[0]);
      return 2;
    }
  }
  testing_support::application();
  // The stream policy's first profile: 6 Mb/s for the hd class, 12 Mb/s for full HD.
  const Configuration configurations[] = {{"720p30", 1280, 720, 30, 6'000'000},
                                          {"1080p60", 1920, 1080, 60, 12'000'000}};
  bool ok = true;
  for (const auto& configuration : configurations) {
    if (!options.only.empty() && options.only != configuration.name) continue;
    ok = run(configuration, options) && ok;
  }
  return ok ? 0 : 1;
}
