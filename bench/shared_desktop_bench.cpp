// The shared desktop end to end on a 1920x1080 Xvfb at 60 fps (the capture's ceiling): a live session on
// webrtcbin, the capture feeding its video source, the test viewer on loopback decoding the stream and
// sending input, and the real injector acting on the X server.
//
// A painter (its own X client) scrolls the whole screen, animates a moving picture and paints a frame
// stamp (its paint number in a row of 16x16 black/white blocks, 32 bits and a CRC-16) at 60 fps (or the
// rate --paint-fps gives: a painter slower than the ceiling, whose changes fall at every phase); the time
// each paint was complete on the server (after XSync) goes into a table. The viewer reads the stamp back
// from its decoded I420 pictures: paint-to-decoded latency on CLOCK_MONOTONIC. The capture's side reads
// the same stamp from the frames it hands the session's source, which splits that time at the capture
// timestamp: paint-to-capture (the wait for the capture's next tick, up to one period) and
// capture-to-decoded (copy, conversion, encoding, sending, loopback, decoding).
//
// Input: the viewer sends key and pointer messages on the control channel, one at a time and spaced out;
// a watcher (another X client, on its own thread) stamps each event as it reads it off its connection.
// The session's input callback (after the injector returned) splits the time; the watcher may read the
// event before the session has finished with the message.
//
// CPU: the capture thread (the thread that hands frames to the session's source), the host's encode chain
// (the source's streaming thread and the converter's workers) and the host's other pipeline threads, from
// /proc/self/task; the X server's process and the painter for context. The load average before and after.
//
//   shared_desktop_bench [--seconds S] [--warmup S] [--inputs N] [--still-inputs N] [--paint-fps N]
//                        [--threads] [--bare]
// clang-format off
#include "bare_baselines.h"
#include "bench_support.h"
#include "platform/system_clock.h"
#include "runtime/peer_session_harness.h"
// clang-format on
#include "platform/display_server.h"
#include "platform/input_events.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"
#include "rtc/gst_video_source.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/capture_controller.h"
#include "runtime/input_injector.h"
#include "runtime/text_focus_monitor.h"
#include "session/clock.h"
#include "support/event_loop.h"
#include "support/test_viewer.h"
#include "support/wrapping_peer_connection.h"
#include "support/xvfb_server.h"

// clang-format off
#include "support/x11_test_desktop.h"
// clang-format on

#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace varnex::bench_support;

using namespace varnex;
using namespace std::chrono_literals;
using testing_support::waitUntil;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;  // the capture's ceiling

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- The stamp -------------------------------------------------------------------------------------

// The paint number in a captured BGRx picture, read as from the luma plane (from the green channel).
std::optional<std::uint32_t> readStampBgrx(const std::uint8_t* bgrx, int stride, int width, int height) {
  if (bgrx == nullptr || width < kStampWidth || height < kBlock) return std::nullopt;
  std::uint64_t word = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const std::uint8_t green =
        bgrx[static_cast<std::ptrdiff_t>(kBlock / 2) * stride + (bit * kBlock + kBlock / 2) * 4 + 1];
    word = (word << 1) | (green > 128 ? 1u : 0u);
  }
  const auto number = static_cast<std::uint32_t>(word >> 16);
  if (crc16(number) != static_cast<std::uint16_t>(word & 0xFFFF)) return std::nullopt;
  return number;
}

// ---- The painter -----------------------------------------------------------------------------------

// Its own X client and thread: one full-screen window whose content scrolls up 4 rows a paint (a
// server-side copy, then a new strip of "text" at the bottom), a moving picture of colour bars in one
// corner, and the stamp in the top rows. Paint n completes at `paintedAt[n]` (after XSync).
class Painter {
 public:
  Painter(const std::string& displayName, std::size_t paints, int fps)
      : paintedAt(paints), fps_(fps), display_(XOpenDisplay(displayName.c_str())) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xF4F4F4;
    window = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window);
    XClearWindow(display_, window);
    gc_ = XCreateGC(display_, window, 0, nullptr);
    XSync(display_, False);
  }
  ~Painter() {
    thread_ = {};
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "bench-painter");
      const std::int64_t period = 1'000'000'000 / fps_;
      const std::int64_t first = monotonicNs();
      for (std::uint32_t n = 0; !stop.stop_requested() && n < paintedAt.size(); ++n) {
        const std::int64_t deadline = first + static_cast<std::int64_t>(n) * period;
        if (monotonicNs() > deadline + period) ++late;
        timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                       static_cast<long>(deadline % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        const std::int64_t cpu = threadCpuNs();
        paint(n);
        XSync(display_, False);
        paintedAt[n] = monotonicNs();
        cpuNs += threadCpuNs() - cpu;
        painted = n + 1;
      }
    });
  }
  void stop() { thread_ = {}; }

  Window window = 0;
  std::vector<std::atomic<std::int64_t>> paintedAt;
  std::atomic<std::uint32_t> painted{0};
  std::atomic<int> late{0};
  std::atomic<std::int64_t> cpuNs{0};

 private:
  void fill(unsigned long rgb, int x, int y, int w, int h) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  void paint(std::uint32_t n) {
    constexpr int kScroll = 4;
    constexpr int kTop = kBlock;  // the stamp's rows stay put
    XCopyArea(display_, window, window, gc_, 0, kTop + kScroll, kWidth, kHeight - kTop - kScroll, 0, kTop);
    // The new strip: a line of "words" every 22 rows, blank between.
    fill(0xF4F4F4, 0, kHeight - kScroll, kWidth, kScroll);
    const int line = static_cast<int>((n * kScroll) % 22);
    if (line < 12) {
      std::mt19937 words(n / 6 + 1);
      for (int x = kWidth / 8; x < kWidth * 7 / 8;) {
        const int length = 12 + static_cast<int>(words() % 60);
        fill(0x202020 + (words() % 0x30) * 0x010101, x, kHeight - kScroll, length, kScroll);
        x += length + 7;
      }
    }
    // The moving picture: colour bars sliding sideways, bottom right.
    const int pw = kWidth / 4, ph = kHeight / 4, px = kWidth - pw - 24, py = kHeight - ph - 24;
    constexpr int kBars = 24;
    const int bar = pw / kBars;
    for (int i = 0; i < kBars; ++i) {
      const auto phase = static_cast<unsigned>(i + static_cast<int>(n)) % 64;
      const unsigned long rgb = ((phase * 4) << 16) | ((255 - phase * 4) << 8) | ((phase * 37) & 0xFF);
      fill(rgb, px + i * bar, py, bar, ph);
    }
    fill(0xFFFFFF, px + static_cast<int>(n * 7 % static_cast<unsigned>(pw - 40)), py + ph / 2 - 20, 40, 40);
    // The stamp.
    const std::uint64_t word = (std::uint64_t{n} << 16) | crc16(n);
    std::vector<XRectangle> white, black;
    for (int bit = 0; bit < kStampBits; ++bit) {
      const XRectangle block{static_cast<short>(bit * kBlock), 0, kBlock, kBlock};
      (((word >> (kStampBits - 1 - bit)) & 1) != 0 ? white : black).push_back(block);
    }
    XSetForeground(display_, gc_, 0xFFFFFF);
    XFillRectangles(display_, window, gc_, white.data(), static_cast<int>(white.size()));
    XSetForeground(display_, gc_, 0x000000);
    XFillRectangles(display_, window, gc_, black.data(), static_cast<int>(black.size()));
  }

  const int fps_;
  Display* display_;
  GC gc_ = nullptr;
  std::jthread thread_;
};

// ---- The watcher -----------------------------------------------------------------------------------

// Another X client on its own thread: selects key and motion events on the painter's window and stamps
// each one as it reads it off its connection.
class Watcher {
 public:
  Watcher(const std::string& displayName, Window window) : display_(XOpenDisplay(displayName.c_str())) {
    XSelectInput(display_, window, KeyPressMask | KeyReleaseMask | PointerMotionMask);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "bench-watcher");
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      while (!stop.stop_requested()) {
        if (XPending(display_) == 0) {
          (void)poll(&fd, 1, 50);
          continue;
        }
        XEvent event;
        XNextEvent(display_, &event);
        const std::int64_t at = monotonicNs();
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        std::lock_guard lock(mutex_);
        if (event.type == KeyPress || event.type == KeyRelease) keys_.push_back(at);
        if (event.type == MotionNotify) moves_.push_back({at, event.xmotion.x_root, event.xmotion.y_root});
      }
    });
  }
  ~Watcher() {
    thread_ = {};
    XCloseDisplay(display_);
  }

  struct Move {
    std::int64_t at;
    int x, y;
  };
  std::size_t keyCount() {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }
  std::optional<std::int64_t> key(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < keys_.size() ? std::optional(keys_[index]) : std::nullopt;
  }
  // The first move at or after `index` that lands on (x, y).
  std::optional<std::int64_t> moveTo(std::size_t from, int x, int y) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < moves_.size(); ++i) {
      if (moves_[i].x == x && moves_[i].y == y) return moves_[i].at;
    }
    return std::nullopt;
  }
  std::size_t moveCount() {
    std::lock_guard lock(mutex_);
    return moves_.size();
  }

 private:
  Display* display_;
  std::mutex mutex_;
  std::vector<std::int64_t> keys_;
  std::vector<Move> moves_;
  std::jthread thread_;
};

// ---- The read on its own ----------------------------------------------------------------------------

// The floor's capture: a client of its own that reads the whole screen through shared memory as soon
// as each paint is complete (it looks every 200 us), as a capture that waits for nothing would, and times
// each read and each paint's completion to the end of its read. It runs in windows of its own with the
// host's capture stopped, so the two do not queue at the X server.
class ReadProbe {
 public:
  ReadProbe(const std::string& displayName, const Painter& painter)
      : painter_(painter), display_(XOpenDisplay(displayName.c_str())) {
    if (display_ == nullptr || !XShmQueryExtension(display_)) return;
    const int screen = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, nullptr, &segment_,
                             kWidth, kHeight);
    if (image_ == nullptr) return;
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return;
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    attached_ = segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &segment_) != 0;
    XSync(display_, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);
  }
  ~ReadProbe() {
    stop();
    if (attached_) XShmDetach(display_, &segment_);
    if (display_ != nullptr) XSync(display_, False);
    if (segment_.shmaddr != nullptr && segment_.shmaddr != reinterpret_cast<char*>(-1))
      shmdt(segment_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;

  [[nodiscard]] bool start() {
    if (!attached_) return false;
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "bench-reader");
      std::uint32_t seen = painter_.painted;
      while (!stop.stop_requested()) {
        const std::uint32_t painted = painter_.painted;
        if (painted == seen) {
          const timespec pause{0, 200'000};
          clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
          continue;
        }
        seen = painted;
        const std::int64_t paintedAt = painter_.paintedAt[painted - 1];
        const std::int64_t started = monotonicNs();
        if (XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes) == 0) continue;
        const std::int64_t done = monotonicNs();
        std::lock_guard lock(mutex_);
        readMs_.push_back(static_cast<double>(done - started) / 1e6);
        paintToReadMs_.push_back(static_cast<double>(done - paintedAt) / 1e6);
      }
    });
    return true;
  }
  void stop() { thread_ = {}; }

  [[nodiscard]] std::vector<double> readMs() {
    std::lock_guard lock(mutex_);
    return readMs_;
  }
  [[nodiscard]] std::vector<double> paintToReadMs() {
    std::lock_guard lock(mutex_);
    return paintToReadMs_;
  }

 private:
  const Painter& painter_;
  Display* display_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::mutex mutex_;
  std::vector<double> readMs_, paintToReadMs_;
  std::jthread thread_;
};

// ---- The capture thread ------------------------------------------------------------------------------

// Between the capture and the session's source: notes which thread delivers frames, so its CPU can be
// read, when each paint was first captured (the frame's capture timestamp), and what the source took.
class NotingSource final : public rtc::VideoSource {
 public:
  NotingSource(std::shared_ptr<rtc::VideoSource> inner, std::size_t paints)
      : capturedAt(paints), inner_(std::move(inner)) {}
  bool pushFrame(const rtc::VideoFrameView& frame) override {
    captureThread = static_cast<long>(syscall(SYS_gettid));
    if (frame.format == rtc::PixelFormat::bgrx) {
      const auto number = readStampBgrx(frame.planes[0], frame.strides[0], frame.width, frame.height);
      if (number && *number < capturedAt.size()) {
        std::int64_t none = 0;
        capturedAt[*number].compare_exchange_strong(none, frame.timestampNs);
      }
    }
    const bool took = inner_->pushFrame(frame);
    ++(took ? taken : refused);
    return took;
  }
  void setOutputSize(int width, int height) override { inner_->setOutputSize(width, height); }
  [[nodiscard]] bool setMaximumBitrate(std::uint32_t bits) override {
    return inner_->setMaximumBitrate(bits);
  }
  void setMaximumFrameRate(double fps) override { inner_->setMaximumFrameRate(fps); }
  void requestKeyFrame() override { inner_->requestKeyFrame(); }
  [[nodiscard]] rtc::EncoderCounters counters() const override { return inner_->counters(); }

  std::vector<std::atomic<std::int64_t>> capturedAt;
  std::atomic<long> captureThread{0};
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};

 private:
  std::shared_ptr<rtc::VideoSource> inner_;
};

// ---- The injection ----------------------------------------------------------------------------------

// Between the session and the injector (main thread): when the session handed the last action other
// than a heartbeat over and when the injector returned, which splits the input's time at the injection.
class TimingSink final : public runtime::InputSink {
 public:
  explicit TimingSink(std::shared_ptr<runtime::InputSink> inner) : inner_(std::move(inner)) {}
  using InputSink::handle;
  std::expected<void, runtime::InputFailure> handle(const session::InputAction& action,
                                                    Completion completion) override {
    const std::int64_t entered = monotonicNs();
    auto result = inner_->handle(action, std::move(completion));
    if (!std::holds_alternative<session::HeartbeatAction>(action)) {
      enteredAt = entered;
      returnedAt = monotonicNs();
    }
    return result;
  }
  void releaseAll() override { inner_->releaseAll(); }
  session::MacControlReply capabilities(const std::string& sessionID) override {
    return inner_->capabilities(sessionID);
  }
  std::optional<session::MacApplication> frontmostApplication() override {
    return inner_->frontmostApplication();
  }
  void startTextFocus(FocusEmit report) override { inner_->startTextFocus(std::move(report)); }
  void stopTextFocus() override { inner_->stopTextFocus(); }
  bool moveToDisplay(std::uint32_t displayNumber) override { return inner_->moveToDisplay(displayNumber); }

  std::int64_t enteredAt = 0;
  std::int64_t returnedAt = 0;

 private:
  std::shared_ptr<runtime::InputSink> inner_;
};

// ---- Arrival at the host ------------------------------------------------------------------------------

// Between the host's peer connection and the session: stamps, on the media library's thread, when each
// input message (not a heartbeat) reached the host on the control channel, before the session's own
// screening and its hop to the main thread. That splits the host's share from the channel's.
class ArrivalStamps {
 public:
  void arrived(std::string_view label, const rtc::DataBuffer& message) {
    if (label != runtime::kControlChannelLabel || message.binary) return;
    if (message.textView().find("\"heartbeat\"") != std::string_view::npos) return;
    std::int64_t none = 0;
    at_.compare_exchange_strong(none, monotonicNs());
  }
  // Forgets the last stamp: the next input message's arrival is stamped.
  void arm() { at_ = 0; }
  [[nodiscard]] std::int64_t at() const { return at_; }

 private:
  std::atomic<std::int64_t> at_{0};
};

// Earlier on the same road: when each input message (not a heartbeat) left the host's SCTP decoder, on
// the streaming thread that took it off the transport, before webrtcbin hands it to its own thread to
// emit. Splits send->host into the transport (DTLS, SCTP) and webrtcbin's hop.
class SctpStamps {
 public:
  // Stamps on every source pad the host pipeline's SCTP decoder has now (one per stream in use).
  void watch(GstElement* pipeline) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == "sctpdec") {
        for (GList* pad = element->srcpads; pad != nullptr; pad = pad->next) {
          gst_pad_add_probe(GST_PAD(pad->data), GST_PAD_PROBE_TYPE_BUFFER, stamp, this, nullptr);
          ++pads;
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  void arm() { at_ = 0; }
  [[nodiscard]] std::int64_t at() const { return at_; }
  int pads = 0;

 private:
  static GstPadProbeReturn stamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const std::int64_t now = monotonicNs();
    auto* self = static_cast<SctpStamps*>(data);
    GstMapInfo map;
    if (!gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const std::string_view text(reinterpret_cast<const char*>(map.data), map.size);
    const bool input = text.find("\"heartbeat\"") == std::string_view::npos &&
                       (text.find("\"key\"") != std::string_view::npos ||
                        text.find("\"pointer\"") != std::string_view::npos);
    gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
    std::int64_t none = 0;
    if (input) self->at_.compare_exchange_strong(none, now);
    return GST_PAD_PROBE_OK;
  }
  std::atomic<std::int64_t> at_{0};
};

class StampingDataChannel final : public testing_support::WrappingDataChannel {
 public:
  StampingDataChannel(std::shared_ptr<rtc::DataChannel> inner, ArrivalStamps& stamps)
      : WrappingDataChannel(std::move(inner)), stamps_(stamps) {}

 private:
  void arrived(const rtc::DataBuffer& message) override { stamps_.arrived(label(), message); }

  ArrivalStamps& stamps_;
};

class StampingPeerConnection final : public testing_support::WrappingPeerConnection {
 public:
  StampingPeerConnection(ArrivalStamps& stamps, rtc::PeerConnectionObserver* outer)
      : WrappingPeerConnection(outer), stamps_(stamps) {}

 private:
  std::shared_ptr<rtc::DataChannel> wrap(std::shared_ptr<rtc::DataChannel> channel) override {
    return std::make_shared<StampingDataChannel>(std::move(channel), stamps_);
  }

  ArrivalStamps& stamps_;
};

class StampingPeerConnectionFactory final : public testing_support::WrappingPeerConnectionFactory {
 public:
  explicit StampingPeerConnectionFactory(std::shared_ptr<ArrivalStamps> stamps)
      : WrappingPeerConnectionFactory(std::make_unique<rtc::WebrtcbinPeerConnectionFactory>(),
                                      [stamps](rtc::PeerConnectionObserver* observer) {
                                        return std::make_unique<StampingPeerConnection>(*stamps, observer);
                                      }) {}
};

// ---- CPU per thread ------------------------------------------------------------------------------

std::optional<ThreadCpu> readStat(const std::filesystem::path& stat) {
  std::ifstream statFile(stat);
  std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() < 13) return std::nullopt;  // state is field 3; utime and stime are fields 14 and 15
  const long long ticks = std::stoll(values[11]) + std::stoll(values[12]);
  return ThreadCpu{text.substr(open + 1, close - open - 1), ticks * 1'000'000'000 / sysconf(_SC_CLK_TCK)};
}

std::map<long, ThreadCpu> readThreads() {
  std::map<long, ThreadCpu> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (auto cpu = readStat(entry.path() / "stat")) threads[std::stol(entry.path().filename())] = *cpu;
  }
  return threads;
}

// The X server this process started: its child named Xvfb.
std::optional<long> xServerPid() {
  const auto self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent == self) return std::stol(name);
  }
  return std::nullopt;
}

std::int64_t processCpuNs(long pid) {
  const auto cpu = readStat("/proc/" + std::to_string(pid) + "/stat");
  return cpu ? cpu->cpuNs : 0;
}

// The source's streaming thread, "<first source element>:src" as GStreamer names it (15 characters).
std::string sourceThreadName(GstElement* bin) {
  gchar* name = nullptr;
  GstIterator* elements = gst_bin_iterate_sources(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    name = gst_object_get_name(GST_OBJECT(g_value_get_object(&item)));
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  std::string text = name != nullptr ? std::string(name) + ":src" : "";
  g_free(name);
  return text.substr(0, 15);
}

// ---- Figures -------------------------------------------------------------------------------------

std::string spread(const std::vector<double>& values) {
  char text[200];
  std::snprintf(text, sizeof text, "n %4zu  p50 %6.2f  p95 %6.2f  p99 %6.2f  max %6.2f", values.size(),
                percentile(values, 0.5), percentile(values, 0.95), percentile(values, 0.99),
                percentile(values, 1.0));
  return text;
}

struct Options {
  double seconds = 20;
  double warmupSeconds = 3;
  int inputs = 400;
  int stillInputs = 100;  // input messages after those, with the capture stopped
  int paintFps = kFps;    // the painter's rate
  bool threads = false;
  bool bare = false;  // also the bare ximagesrc pipeline's windows (context only: no floor)
};

int failed(const char* step) {
  std::printf("   failed: %s\n", step);
  std::fflush(stdout);
  return 1;
}

int run(const Options& options) {
  std::printf(
      "shared desktop %dx%d at %d fps (painted at %d fps), %.0f s window after %.0f s warm-up, %d input "
      "messages; load before %s\n",
      kWidth, kHeight, kFps, options.paintFps, options.seconds, options.warmupSeconds, options.inputs,
      loadAverage().c_str());
  std::fflush(stdout);
  testing_support::application();
  auto server = testing_support::XvfbServer::start(kWidth, kHeight);
  if (!server) return failed("starting Xvfb");
  const std::string name = server->displayName();
  testing_support::TestDesktop arranger(name);
  arranger.defineMonitor("SHARED", {{0, 0}, {kWidth, kHeight}}, /*onScreenOutput=*/false, /*primary=*/false);
  const std::size_t paints =
      static_cast<std::size_t>(std::max(kFps, options.paintFps) *
                               (options.warmupSeconds + options.seconds + options.inputs * 0.05 + 60));
  Painter painter(name, paints, options.paintFps);
  Watcher watcher(name, painter.window);

  auto displays = platform::createDisplayServer(name);
  auto windows = platform::createWindowList(name);
  auto events = platform::createInputEvents(name);
  if (!displays || !windows || !events) return failed("the platform's X11 parts");
  const auto listed = (*displays)->displays();
  if (!listed) return failed("listing displays");
  const auto found = std::ranges::find(*listed, std::string("SHARED"), &platform::DisplayInfo::name);
  if (found == listed->end()) return failed("finding the shared display");
  const platform::DisplayInfo display = *found;

  session::Clock& timers = *platform::systemClock();
  platform::NoTextFocusReader focusReader;
  auto injector = std::make_shared<runtime::InputInjector>(
      display.number,
      runtime::InputInjector::Desktop{std::move(*events), **displays, **windows, timers, focusReader},
      runtime::ApplicationCatalog::scan({}));

  // The session's companions are the test fakes, except the clock, the connection and the sink.
  runtime::test_support::Harness harness;
  runtime::PeerSession::Environment environment = harness.environment();
  environment.timers = &timers;
  environment.wallClock = wallClockNow;
  const auto arrivals = std::make_shared<ArrivalStamps>();
  environment.makeLibraryFactory = [arrivals]() -> std::unique_ptr<rtc::PeerConnectionFactory> {
    return std::make_unique<StampingPeerConnectionFactory>(arrivals);
  };
  environment.localAddresses = {"127.0.0.1"};
  const auto timing = std::make_shared<TimingSink>(injector);
  environment.sink = timing;
  auto session = runtime::PeerSession::create({.trickle = true}, std::move(environment));
  struct BenchObserver final : runtime::PeerSessionObserver {
    void onCandidate(const session::SignalCandidate& c) override { hostCandidates.push_back(c); }
    void onInput(const session::InputAction& action) override {
      ++inputs;
      if (!std::holds_alternative<session::HeartbeatAction>(action)) handledAt = monotonicNs();
    }
    void onStatus(const std::string& text) override { status = text; }
    std::vector<session::SignalCandidate> hostCandidates;
    int inputs = 0;
    std::int64_t handledAt = 0;  // when the session last handed a viewer action other than a heartbeat on
    std::string status;
  };
  const auto observer = std::make_shared<BenchObserver>();
  session->setObserver(observer);
  const std::vector<session::SignalCandidate>& hostCandidates = observer->hostCandidates;
  const std::int64_t& handledAt = observer->handledAt;
  const std::string& status = observer->status;

  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  auto viewer =
      std::make_unique<testing_support::TestViewer>(viewerFactory, testing_support::loopbackConfiguration());

  // Offer, answer and candidates both ways until the control channel is open on both sides.
  auto offered = runtime::test_support::started(session->makeOffer(
      "0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b", "Xvfb desk", {1, kWidth, kHeight}, /*control=*/true,
      /*trickle=*/true));
  if (!waitUntil([&] { return offered->has_value(); }) || !**offered) return failed("the offer");
  const auto answer = viewer->answer(***offered, wallClockNow(), /*hideCapturedCursor=*/true);
  if (!answer) return failed("the viewer's answer");
  auto approved = runtime::test_support::started(session->approve(*answer));
  if (!waitUntil([&] { return approved->has_value(); }) || !**approved) return failed("approving the answer");
  std::size_t toViewer = 0, toHost = 0;
  std::vector<std::shared_ptr<std::optional<runtime::PeerSession::StepResult>>> adding;
  if (!waitUntil([&] {
        while (toViewer < hostCandidates.size()) {
          const auto& c = hostCandidates[toViewer++];
          viewer->connection().addIceCandidate({c.sdp, c.mid, c.line}, [](auto) {});
        }
        auto& viewerCandidates = viewer->peer().candidates;
        while (toHost < viewerCandidates.size()) {
          const auto& c = viewerCandidates[toHost++];
          adding.push_back(runtime::test_support::started(
              session->addRemoteCandidate({c.sdp, c.mid, c.mlineIndex, std::nullopt})));
        }
        auto* control = viewer->hostChannel("brevont.control.v1");
        return session->controlChannelReady() && control != nullptr &&
               control->channel().state() == rtc::DataChannelState::open;
      })) {
    return failed("connecting");
  }

  // A heartbeat a second keeps the viewer's input lease, as a viewer does, from the moment the control
  // channel is open: on a loaded machine the first picture can take longer than the lease.
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout,
                   [&] { (void)viewer->sendInput(viewer->input("heartbeat")); });
  heartbeat.start(1000);

  // The viewer's decoder: every picture's stamp, read as it is decoded.
  std::vector<std::atomic<std::int64_t>> decodedAt(paints);
  std::atomic<int> decodedFrames{0}, unreadable{0};
  std::atomic<int> frameWidth{0}, frameHeight{0};
  bool sinkSet = false;
  for (auto& transceiver : viewer->connection().transceivers()) {
    if (transceiver->kind() != rtc::MediaKind::video) continue;
    transceiver->setVideoSink([&](const rtc::VideoFrameView& frame) {
      const std::int64_t now = monotonicNs();
      ++decodedFrames;
      frameWidth = frame.width;
      frameHeight = frame.height;
      const auto number = readStamp(frame.planes[0], frame.strides[0], frame.width, frame.height);
      if (!number || *number >= decodedAt.size()) {
        ++unreadable;
        return;
      }
      std::int64_t none = 0;
      decodedAt[*number].compare_exchange_strong(none, now);
    });
    sinkSet = true;
  }
  if (!sinkSet) return failed("the viewer's video transceiver");

  // The capture, as the owner starts sharing: 60 fps, the display's own size.
  auto source = std::make_shared<NotingSource>(session->videoSource(), paints);
  auto capture = platform::createScreenCapture(name);
  if (!capture) return failed("the screen capture");
  runtime::CaptureController controller(std::move(*capture), source);
  controller.setCursorVisible(session->capturedCursorVisible());
  controller.reconfigure(kFps, std::nullopt);
  if (!controller.start(display, kWidth, kHeight)) return failed("starting the capture");
  painter.start();
  if (!waitUntil([&] { return decodedFrames > 0; }, 20s)) return failed("the first decoded frame");

  testing_support::drainEvents(std::chrono::milliseconds(static_cast<int>(options.warmupSeconds * 1000)));
  auto* gstSource = dynamic_cast<rtc::GstVideoSource*>(session->videoSource().get());
  const auto hostNames =
      gstSource != nullptr ? pipelineElementNames(gstSource->bin()) : std::set<std::string>{};
  const std::string encoderThread = gstSource != nullptr ? sourceThreadName(gstSource->bin()) : "";
  const auto xServer = xServerPid();
  SctpStamps sctp;
  if (gstSource != nullptr && GST_ELEMENT_PARENT(gstSource->bin()) != nullptr)
    sctp.watch(GST_ELEMENT(GST_ELEMENT_PARENT(gstSource->bin())));

  // ---- The video windows: the host's path, the read on its own and (when asked) the bare pipeline ----
  // The bare pipeline gets the host encoder's bitrate as it stands after the warm-up.
  int bitrateKbps = 8000;
  if (gstSource != nullptr) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(gstSource->bin()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == "x264enc") {
        guint kbps = 0;
        g_object_get(element, "bitrate", &kbps, nullptr);
        if (kbps > 0) bitrateKbps = static_cast<int>(kbps);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  std::vector<std::atomic<std::int64_t>> bareDecodedAt(paints);
  std::atomic<int> bareDecoded{0};
  BareVideoPipeline bare(name, kFps, bitrateKbps, 40000 + static_cast<int>(getpid() % 20000),
                         [&](const std::uint8_t* luma, int stride, int width, int height, std::int64_t at) {
                           ++bareDecoded;
                           const auto number = readStamp(luma, stride, width, height);
                           if (!number || *number >= bareDecodedAt.size()) return;
                           std::int64_t none = 0;
                           bareDecodedAt[*number].compare_exchange_strong(none, at);
                         });

  ReadProbe probe(name, painter);
  struct Window {
    std::int64_t start = 0, end = 0;
    bool host = true;
  };
  std::vector<Window> videoWindows;
  constexpr int kRounds = 2;
  const auto windowLength = std::chrono::milliseconds(static_cast<int>(options.seconds * 1000 / kRounds));
  std::map<long, ThreadCpu> hostUsed;  // CPU per thread over the host's windows
  std::set<long> captureThreads;       // the capture's thread in each of them
  std::int64_t xUsed = 0, painterCpu = 0;
  rtc::EncoderCounters countersBefore{}, countersAfter{};
  std::uint64_t framesEncoded = 0, rtpBytes = 0;
  int taken = 0, refused = 0;
  bool bareStarted = true;
  for (int round = 0; round < kRounds; ++round) {
    // The host's window.
    const auto threadsBefore = readThreads();
    const std::int64_t xBefore = xServer ? processCpuNs(*xServer) : 0;
    const std::int64_t painterBefore = painter.cpuNs;
    countersBefore = source->counters();
    const int takenBefore = source->taken, refusedBefore = source->refused;
    Window host{monotonicNs(), 0, true};
    testing_support::drainEvents(windowLength);
    host.end = monotonicNs();
    videoWindows.push_back(host);
    // Each start of the capture runs a thread of its own: the one of this window.
    captureThreads.insert(source->captureThread);
    const auto threadsAfter = readThreads();
    for (const auto& [tid, after] : threadsAfter) {
      const auto before = threadsBefore.find(tid);
      auto& used = hostUsed[tid];
      used.name = after.name;
      used.cpuNs += after.cpuNs - (before != threadsBefore.end() ? before->second.cpuNs : 0);
    }
    xUsed += xServer ? processCpuNs(*xServer) - xBefore : 0;
    painterCpu += painter.cpuNs - painterBefore;
    countersAfter = source->counters();
    framesEncoded += countersAfter.framesEncoded - countersBefore.framesEncoded;
    rtpBytes += countersAfter.rtpBytesSent - countersBefore.rtpBytesSent;
    taken += source->taken - takenBefore;
    refused += source->refused - refusedBefore;

    // The read on its own, the host's capture stopped, for half a window.
    controller.stop();
    testing_support::drainEvents(200ms);
    if (!probe.start()) return failed("the XShm read probe");
    testing_support::drainEvents(windowLength / 2);
    probe.stop();
    // The bare pipeline's window, when asked; a second to settle first.
    if (options.bare) {
      if (!bare.start()) bareStarted = false;
      testing_support::drainEvents(1s);
      Window bareWindow{monotonicNs(), 0, false};
      testing_support::drainEvents(windowLength);
      bareWindow.end = monotonicNs();
      videoWindows.push_back(bareWindow);
      bare.stop();
    }
    if (!controller.start(display, kWidth, kHeight)) return failed("restarting the capture");
    testing_support::drainEvents(1s);
  }
  if (!bareStarted) return failed("the bare pipeline");
  double seconds = 0;
  for (const Window& w : videoWindows) {
    if (w.host) seconds += static_cast<double>(w.end - w.start) / 1e9;
  }
  const auto inWindow = [&](std::int64_t at, bool host) {
    return std::ranges::any_of(
        videoWindows, [&](const Window& w) { return w.host == host && at >= w.start && at < w.end; });
  };

  // ---- Input, while the stream runs ----
  // Key messages alternate "KeyA" down and up; pointer messages alternate between two points away from
  // the stamp. One at a time: each goes 20 to 40 ms after the last message (the host's or the raw one)
  // arrived.
  std::vector<double> keyLatency, pointerLatency, toSink, sinkToEvent, rawLatency, toInjector, injecting,
      toHostThread, hostToInjector;
  // Then more with the host's capture stopped, so that no video shares the transport: where the host's
  // data channel is slower than the raw pair only while video flows, the difference lies in the media
  // library's shared transport, not in the host's own steps.
  std::vector<double> stillInput, stillRaw, stillToHost;
  std::vector<double> toSctp, sctpToHost, stillToSctp,
      stillSctpToHost;  // send->host split at the SCTP decoder
  int missing = 0;
  std::atomic<int> rawArrived{0};
  std::atomic<std::int64_t> rawArrivedAt{0};
  std::mt19937 jitter(7);
  RawChannelPair raw([&](const char*, std::int64_t at) {
    rawArrivedAt = at;
    ++rawArrived;
  });
  if (!waitUntil([&] { return raw.open(); }, 20s)) return failed("the raw data channel pair");
  SctpStamps rawSctp;
  rawSctp.watch(raw.answererPipeline());
  std::vector<double> rawToSctp;  // the raw pair's own send->SCTP, the same stage as the host's
  // Every message, the host's and the raw one, goes after the same idle gap of 20 to 40 ms: a message
  // sent at once after another finds the media library's threads still awake and arrives sooner.
  const auto idleGap = [&jitter] {
    testing_support::drainEvents(std::chrono::milliseconds(20 + static_cast<int>(jitter() % 21)));
  };
  for (int i = 0; i < options.inputs + options.stillInputs && !session->closed(); ++i) {
    const bool still = i >= options.inputs;
    if (i == options.inputs) {
      controller.stop();
      testing_support::drainEvents(500ms);
    }
    const bool isKey = i % 2 == 0;
    session::InputMessage message;
    std::function<std::optional<std::int64_t>()> arrived;
    if (isKey) {
      const bool down = (i / 2) % 2 == 0;
      message = viewer->input("key", [&](session::InputMessage& m) {
        m.code = "KeyA";
        m.down = down;
      });
      const std::size_t index = watcher.keyCount();
      arrived = [&watcher, index] { return watcher.key(index); };
    } else {
      const bool left = (i / 2) % 2 == 0;
      const double x = left ? 0.25 : 0.75;
      const double y = 0.5;
      message = viewer->input("pointer", [&](session::InputMessage& m) {
        m.x = x;
        m.y = y;
      });
      // The unit coordinate's pixel, as the injector maps it onto the display (0 and 1 on the edges).
      const int px = static_cast<int>(std::lround(x * (kWidth - 1)));
      const int py = static_cast<int>(std::lround(y * (kHeight - 1)));
      const std::size_t from = watcher.moveCount();
      arrived = [&watcher, from, px, py] {
        auto at = watcher.moveTo(from, px, py);
        for (int dx = -1; !at && dx <= 1; ++dx)
          for (int dy = -1; !at && dy <= 1; ++dy) at = watcher.moveTo(from, px + dx, py + dy);
        return at;
      };
    }
    arrivals->arm();
    sctp.arm();
    const std::int64_t sentAt = monotonicNs();
    if (!viewer->sendInput(message)) return failed("sending input");
    std::optional<std::int64_t> at;
    if (!waitUntil([&] { return (at = arrived()).has_value(); }, 2s)) {
      ++missing;
      continue;
    }
    (still   ? stillInput
     : isKey ? keyLatency
             : pointerLatency)
        .push_back(static_cast<double>(*at - sentAt) / 1e6);
    // The same text on the raw channel, once the host's message has done: one message at a time, and
    // never between numbering a message and sending it (a heartbeat would overtake it).
    if (const auto text = session::encodeJson(message.toJson())) {
      idleGap();
      const int before = rawArrived;
      rawSctp.arm();
      const std::int64_t rawSentAt = monotonicNs();
      raw.send(*text);
      if (waitUntil([&] { return rawArrived > before; }, 2s)) {
        (still ? stillRaw : rawLatency).push_back(static_cast<double>(rawArrivedAt - rawSentAt) / 1e6);
        if (rawSctp.at() > rawSentAt)
          rawToSctp.push_back(static_cast<double>(rawSctp.at() - rawSentAt) / 1e6);
      }
    }
    if (const std::int64_t decoded = sctp.at(), reached = arrivals->at();
        decoded > sentAt && reached >= decoded) {
      (still ? stillToSctp : toSctp).push_back(static_cast<double>(decoded - sentAt) / 1e6);
      (still ? stillSctpToHost : sctpToHost).push_back(static_cast<double>(reached - decoded) / 1e6);
    }
    if (still) {
      if (const std::int64_t reached = arrivals->at(); reached > sentAt)
        stillToHost.push_back(static_cast<double>(reached - sentAt) / 1e6);
    } else if (timing->enteredAt > sentAt) {
      toInjector.push_back(static_cast<double>(timing->enteredAt - sentAt) / 1e6);
      injecting.push_back(static_cast<double>(timing->returnedAt - timing->enteredAt) / 1e6);
      if (const std::int64_t reached = arrivals->at(); reached > sentAt && reached <= timing->enteredAt) {
        toHostThread.push_back(static_cast<double>(reached - sentAt) / 1e6);
        hostToInjector.push_back(static_cast<double>(timing->enteredAt - reached) / 1e6);
      }
    }
    if (!still && handledAt > sentAt) {
      toSink.push_back(static_cast<double>(handledAt - sentAt) / 1e6);
      sinkToEvent.push_back(static_cast<double>(*at - handledAt) / 1e6);
    }
    idleGap();
  }
  heartbeat.stop();
  testing_support::drainEvents(500ms);
  const bool closedEarly = session->closed();
  controller.stop();
  painter.stop();
  const std::uint32_t painted = painter.painted;
  const int paintLate = painter.late;
  session->close("Benchmark over.");
  viewer.reset();
  testing_support::drainEvents(200ms);

  // ---- Figures ----
  std::vector<double> video, toCapture, captureToDecoded, bareVideo;
  int paintedInWindow = 0, lost = 0, bareLost = 0;
  for (std::uint32_t n = 0; n < painted; ++n) {
    const std::int64_t at = painter.paintedAt[n];
    if (inWindow(at, false)) {
      if (const std::int64_t shown = bareDecodedAt[n]; shown != 0) {
        bareVideo.push_back(static_cast<double>(shown - at) / 1e6);
      } else {
        ++bareLost;
      }
    }
    if (!inWindow(at, true)) continue;
    ++paintedInWindow;
    const std::int64_t shown = decodedAt[n];
    if (shown == 0) {
      ++lost;
      continue;
    }
    video.push_back(static_cast<double>(shown - at) / 1e6);
    if (const std::int64_t captured = source->capturedAt[n]; captured != 0) {
      toCapture.push_back(static_cast<double>(captured - at) / 1e6);
      captureToDecoded.push_back(static_cast<double>(shown - captured) / 1e6);
    }
  }

  double captureCores = 0, encodeCores = 0, hostCores = 0, otherCores = 0;
  std::map<std::string, std::pair<int, double>> byName;
  for (const auto& [tid, after] : hostUsed) {
    const std::int64_t used = after.cpuNs;
    const double cores = static_cast<double>(used) / 1e9 / seconds;
    const bool capturing = captureThreads.contains(tid);
    auto& entry = byName[capturing ? std::string("(capture)") : after.name];
    ++entry.first;
    entry.second += cores;
    const auto colon = after.name.find(':');
    const bool hostThread = colon != std::string::npos && hostNames.contains(after.name.substr(0, colon));
    const bool converterWorker = after.name.starts_with("pool-");
    if (capturing) {
      captureCores += cores;
    } else if (after.name == encoderThread || converterWorker) {
      encodeCores += cores;
    } else if (hostThread) {
      hostCores += cores;
    } else {
      otherCores += cores;
    }
  }
  const double encoded = static_cast<double>(framesEncoded);

  const std::vector<double> readMs = probe.readMs(), paintToRead = probe.paintToReadMs();
  const double paintedPerSecond = paintedInWindow / seconds, handedPerSecond = (taken + refused) / seconds;
  std::printf(
      "   video window %.1f s: painted %.1f fps (%d; painter late %d overall), capture handed %.1f fps = "
      "%.1f %% "
      "of painted (source refused %d), encoded %.1f fps at %.2f Mb/s; decoded %dx%d, not decoded %d, "
      "unreadable stamps %d of %d decoded overall\n",
      seconds, paintedPerSecond, paintedInWindow, paintLate, handedPerSecond,
      100 * handedPerSecond / paintedPerSecond, refused, encoded / seconds,
      static_cast<double>(rtpBytes) * 8 / seconds / 1e6, static_cast<int>(frameWidth),
      static_cast<int>(frameHeight), lost, static_cast<int>(unreadable), static_cast<int>(decodedFrames));
  std::printf("   paint->decoded ms  %s   (host, %d windows of %.1f s)\n", spread(video).c_str(), kRounds,
              options.seconds / kRounds);
  std::printf("     paint->capture   %s   (damage seen, wait for the slot, read)\n",
              spread(toCapture).c_str());
  std::printf("     capture->decoded %s   (copy, convert, encode, send, loopback, decode)\n",
              spread(captureToDecoded).c_str());
  std::printf("   XShm read ms       %s   (the whole screen, on its own, as each paint completes)\n",
              spread(readMs).c_str());
  std::printf(
      "     paint->read      %s   (paint complete to the end of that read, looked for every 0.2 ms)\n",
      spread(paintToRead).c_str());
  const double floorP50 = percentile(captureToDecoded, 0.5) + percentile(readMs, 0.5),
               floorP99 = percentile(captureToDecoded, 0.99) + percentile(readMs, 0.99);
  std::printf("   floor ms           p50 %6.2f  p99 %6.2f   (capture->decoded plus one read)\n", floorP50,
              floorP99);
  std::printf(
      "   host / floor       p50 %.2fx, p99 %.2fx;  paint->decoded / capture->decoded p50 %.2fx, p99 %.2fx\n",
      percentile(video, 0.5) / floorP50, percentile(video, 0.99) / floorP99,
      percentile(video, 0.5) / percentile(captureToDecoded, 0.5),
      percentile(video, 0.99) / percentile(captureToDecoded, 0.99));
  if (options.bare) {
    std::printf(
        "   bare pipeline ms   %s   (ximagesrc use-damage, same x264 settings at %d kb/s, RTP on loopback, "
        "avdec_h264; not decoded %d, %d decoded; no floor: it drops most frames)\n",
        spread(bareVideo).c_str(), bitrateKbps, bareLost, static_cast<int>(bareDecoded));
  }
  std::printf("   key ->X event ms   %s\n", spread(keyLatency).c_str());
  std::printf("   ptr ->X event ms   %s\n", spread(pointerLatency).c_str());
  std::vector<double> allInput = keyLatency;
  allInput.insert(allInput.end(), pointerLatency.begin(), pointerLatency.end());
  std::printf("   input ->X event ms %s   (no event within 2 s: %d)\n", spread(allInput).c_str(), missing);
  std::printf("   raw channel ms     %s   (bare webrtcbin pair, the same texts, send to arrival)\n",
              spread(rawLatency).c_str());
  std::printf("     raw send->SCTP   %s   (the raw pair's transport, DTLS and SCTP decoder)\n",
              spread(rawToSctp).c_str());
  std::printf("   input / raw        p50 %.2fx, p99 %.2fx\n",
              percentile(allInput, 0.5) / percentile(rawLatency, 0.5),
              percentile(allInput, 0.99) / percentile(rawLatency, 0.99));
  std::printf("     send->injector   %s   (data channel, hop to the main loop, parsing, checks)\n",
              spread(toInjector).c_str());
  std::printf("       send->host     %s   (the host's data channel, to its media library thread)\n",
              spread(toHostThread).c_str());
  std::printf("         send->SCTP   %s   (transport, DTLS, the host's SCTP decoder; %d pads watched)\n",
              spread(toSctp).c_str(), sctp.pads);
  std::printf("         SCTP->host   %s   (webrtcbin's hop to its own thread, which emits the message)\n",
              spread(sctpToHost).c_str());
  std::printf("       host->injector %s   (screening, hop to the main loop, parsing, checks)\n",
              spread(hostToInjector).c_str());
  std::printf("     in the injector  %s   (display check, XTest request and its round trip)\n",
              spread(injecting).c_str());
  std::printf("     send->handled    %s   (data channel, main loop, session checks, injection, receipt)\n",
              spread(toSink).c_str());
  std::printf(
      "     handled->event   %s   (negative: the watcher read the event before the session finished)\n",
      spread(sinkToEvent).c_str());
  std::printf("   capture stopped: input->X ms %s\n", spread(stillInput).c_str());
  std::printf("                    send->host  %s\n", spread(stillToHost).c_str());
  std::printf("                      send->SCTP %s\n", spread(stillToSctp).c_str());
  std::printf("                      SCTP->host %s\n", spread(stillSctpToHost).c_str());
  std::printf("                    raw channel %s   (input / raw p50 %.2fx, p99 %.2fx)\n",
              spread(stillRaw).c_str(), percentile(stillInput, 0.5) / percentile(stillRaw, 0.5),
              percentile(stillInput, 0.99) / percentile(stillRaw, 0.99));
  std::printf(
      "   CPU cores          capture thread %.2f, encode chain %.2f (thread %s and converter workers), "
      "capture + encode %.2f, other host pipeline threads %.2f, rest of process %.2f (viewer, main "
      "loop); X server %.2f, painter %.2f\n",
      captureCores, encodeCores, encoderThread.c_str(), captureCores + encodeCores, hostCores, otherCores,
      static_cast<double>(xUsed) / 1e9 / seconds, static_cast<double>(painterCpu) / 1e9 / seconds);
  if (options.threads) {
    for (const auto& [threadName, entry] : byName) {
      if (entry.second >= 0.005)
        std::printf("     %-16s x%-3d %.3f\n", threadName.c_str(), entry.first, entry.second);
    }
  }
  const double inputP50 = percentile(allInput, 0.5), inputP99 = percentile(allInput, 0.99),
               rawP50 = percentile(rawLatency, 0.5), rawP99 = percentile(rawLatency, 0.99),
               videoP50 = percentile(video, 0.5), videoP99 = percentile(video, 0.99),
               stageP50 = percentile(captureToDecoded, 0.5);
  const auto met = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf(
      "   goals              handed %.1f %% >= 97 %% of painted: %s; paint->decoded p50 %.2f <= 1.15x "
      "capture->decoded %.2f: %s; input->X p50 %.2f <= 1.5x raw %.2f: %s; p99 %.2f <= 1.5x raw %.2f: %s\n",
      100 * handedPerSecond / paintedPerSecond, met(handedPerSecond >= 0.97 * paintedPerSecond), videoP50,
      stageP50, met(videoP50 <= 1.15 * stageP50), inputP50, rawP50, met(inputP50 <= 1.5 * rawP50), inputP99,
      rawP99, met(inputP99 <= 1.5 * rawP99));
  std::printf(
      "   also               paint->decoded p50 %.2f <= 12: %s; p99 %.2f <= 20: %s; input p99 <= 2: %s; "
      "capture + encode %.2f <= 1 core: %s\n",
      videoP50, met(videoP50 <= 12), videoP99, met(videoP99 <= 20), met(inputP99 <= 2),
      captureCores + encodeCores, met(captureCores + encodeCores <= 1));
  if (closedEarly) std::printf("   the session ended early: %s\n", status.c_str());
  std::printf("   load after         %s\n", loadAverage().c_str());
  std::fflush(stdout);
  return video.empty() || readMs.empty() || (options.bare && bareVideo.empty()) || allInput.empty() ||
                 rawLatency.empty() || closedEarly
             ? 1
             : 0;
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
    } else if (argument == "--inputs" && i + 1 < argc) {
      options.inputs = std::stoi(argv[++i]);
    } else if (argument == "--still-inputs" && i + 1 < argc) {
      options.stillInputs = std::stoi(argv[++i]);
    } else if (argument == "--paint-fps" && i + 1 < argc) {
      options.paintFps = std::clamp(std::stoi(argv[++i]), 1, 240);
    } else if (argument == "--threads") {
      options.threads = true;
    } else if (argument == "--bare") {
      options.bare = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--seconds S] [--warmup S] [--inputs N] [--still-inputs N] [--paint-fps N] [--threads] "
          "[--bare]\n",
          argv[0]);
      return 2;
    }
  }
  return run(options);
}
