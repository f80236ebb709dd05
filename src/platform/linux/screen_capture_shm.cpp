#include "platform/frame_pixels.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/screen_capture.h"
#include "platform/system_clock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace {


CaptureSettings held(CaptureSettings settings) {
  settings.frameRate =
      std::clamp(settings.frameRate, CaptureSettings::kMinFrameRate, CaptureSettings::kMaxFrameRate);
  if (settings.outputSize && settings.outputSize->isEmpty()) settings.outputSize.reset();
  return settings;
}

// True when the root window's pixels are 24-bit colour in 32-bit little-endian words, the only layout
// the frames describe (BGRx).
bool hasBgrxPixels(Display* display) {
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  if (DefaultDepth(display, screen) != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(display) != LSBFirst) {
    return false;
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool fits = false;
  for (int i = 0; formats != nullptr && i < count; ++i) {
    if (formats[i].depth == 24) fits = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return fits;
}

// Reads one rectangle of the root window, through shared memory where the server offers it (one copy
// on the server side, none on ours), else through the ordinary image request.
class RegionReader {
 public:
  RegionReader(X11Connection& connection, PixelRect region) : connection_(connection), region_(region) {}
  ~RegionReader() { release(); }
  RegionReader(const RegionReader&) = delete;
  RegionReader& operator=(const RegionReader&) = delete;

  void trySharedMemory() {
    Display* display = connection_.get();
    if (!XShmQueryExtension(display)) return;
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, nullptr, &segment_,
                             static_cast<unsigned>(region_.size.width),
                             static_cast<unsigned>(region_.size.height));
    if (image_ == nullptr) return;
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);  // readable by this user only
    if (segment_.shmid < 0) return release();
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      segment_.shmaddr = image_->data = nullptr;
      return release();
    }
    segment_.readOnly = False;
    // A server on another machine, or running as another user, cannot attach: fall back then.
    attached_ = XShmAttach(display, &segment_) != 0 && connection_.syncAndTakeError() == 0;
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // freed by the system once both sides detach
    if (!attached_) release();
  }

  // Reads the region; false when the server refuses (the region no longer lies on the screen).
  [[nodiscard]] bool read() {
    Display* display = connection_.get();
    const Window root = DefaultRootWindow(display);
    if (attached_) {
      return XShmGetImage(display, root, image_, region_.origin.x, region_.origin.y, AllPlanes) != 0 &&
             connection_.syncAndTakeError() == 0;
    }
    XImage* fresh = XGetImage(display, root, region_.origin.x, region_.origin.y,
                              static_cast<unsigned>(region_.size.width),
                              static_cast<unsigned>(region_.size.height), AllPlanes, ZPixmap);
    if (fresh == nullptr || connection_.syncAndTakeError() != 0 || fresh->bits_per_pixel != 32) {
      if (fresh != nullptr) XDestroyImage(fresh);
      return false;
    }
    if (image_ != nullptr) XDestroyImage(image_);
    image_ = fresh;
    return true;
  }

  [[nodiscard]] MutableBgrxView pixels() const {
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    return {{reinterpret_cast<std::uint8_t*>(image_->data), bytes}, region_.size, image_->bytes_per_line};
  }
  [[nodiscard]] bool usesSharedMemory() const { return attached_; }

 private:
  void release() {
    if (attached_) {
      XShmDetach(connection_.get(), &segment_);
      (void)connection_.syncAndTakeError();
      attached_ = false;
    }
    if (segment_.shmaddr != nullptr) {
      shmdt(segment_.shmaddr);
      segment_.shmaddr = nullptr;
      if (image_ != nullptr) image_->data = nullptr;
    }
    if (image_ != nullptr) {
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  X11Connection& connection_;
  PixelRect region_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class ShmScreenCapture final : public ScreenCapture {
 public:
  explicit ShmScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}
  ~ShmScreenCapture() override { stop(); }

  std::expected<void, PlatformError> start(const PixelRect& region, const CaptureSettings& settings,
                                           FrameSink sink, StopHandler onStopped) override {
    stop();
    auto connection = X11Connection::open(displayName_);
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->get();
    if (!hasBgrxPixels(display)) return std::unexpected(PlatformError::unsupportedPixelFormat);
    const int screen = DefaultScreen(display);
    const PixelRect screenRect{{0, 0}, {DisplayWidth(display, screen), DisplayHeight(display, screen)}};
    if (region.size.isEmpty() || !screenRect.contains(region.origin) ||
        region.origin.x + region.size.width > screenRect.size.width ||
        region.origin.y + region.size.height > screenRect.size.height) {
      return std::unexpected(PlatformError::displayNotFound);
    }
    auto reader = std::make_unique<RegionReader>(**connection, region);
    reader->trySharedMemory();
    if (!reader->read()) return std::unexpected(PlatformError::captureFailed);
    int fixesEvent = 0;
    int fixesError = 0;
    const bool cursorAvailable = XFixesQueryExtension(display, &fixesEvent, &fixesError) != 0;

    connection_ = std::move(*connection);
    frames_ = 0;
    {
      std::lock_guard lock(mutex_);
      settings_ = held(settings);
      stopping_ = false;
      resendWanted_ = false;
    }
    thread_ = std::thread([this, region, cursorAvailable, reader = std::move(reader), sink = std::move(sink),
                           onStopped = std::move(onStopped)]() mutable {
      run(region, cursorAvailable, *reader, sink, onStopped);
      reader.reset();  // detaches from the server while the connection still exists
    });
    return {};
  }

  void update(const CaptureSettings& settings) override {
    std::lock_guard lock(mutex_);
    settings_ = held(settings);
  }

  void resendLatestFrame() override {
    {
      std::lock_guard lock(mutex_);
      resendWanted_ = true;
    }
    wake_.notify_one();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    // The stop handler may call stop on the capture thread itself: it cannot wait for itself, so the
    // thread ends on its own and the next start or the destructor collects it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
      connection_.reset();
    }
    if (thread_.joinable()) return;
    frames_ = 0;
  }

  std::uint64_t capturedFrameCount() const override { return frames_.load(); }

 private:
  void run(PixelRect region, bool cursorAvailable, RegionReader& reader, const FrameSink& sink,
           const StopHandler& onStopped) {
    RisingTimestamps timestamps;
    std::vector<std::uint8_t> scaled;
    std::vector<std::uint32_t> cursorPixels;
    std::optional<BgrxView> latest;  // the last frame handed out, valid until the next read
    // Frames are stamped, and paced, on the machine's uptime.
    const auto clock = systemClock();
    std::int64_t due = clock->uptimeNanoseconds();
    for (bool first = true;; first = false) {
      CaptureSettings settings;
      bool resend = false;
      {
        std::unique_lock lock(mutex_);
        const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(due - clock->uptimeNanoseconds(), 0));
        wake_.wait_for(lock, wait, [&] { return stopping_ || resendWanted_; });
        if (stopping_) return;
        resend = std::exchange(resendWanted_, false);
        settings = settings_;
      }
      if (resend && latest && clock->uptimeNanoseconds() < due) {
        deliver(*latest, timestamps.stamp(clock->uptimeNanoseconds()), sink);
        continue;
      }
      // The first frame reuses the read that start made to prove the region readable.
      if (!first && !reader.read()) {
        onStopped(PlatformError::captureFailed);
        return;
      }
      const std::int64_t capturedAt = clock->uptimeNanoseconds();
      const MutableBgrxView picture = reader.pixels();
      if (settings.showsCursor && cursorAvailable) drawCursor(picture, region, cursorPixels);
      BgrxView frame{picture.pixels, picture.size, picture.stride};
      if (settings.outputSize && *settings.outputSize != region.size) {
        const PixelSize out = *settings.outputSize;
        scaled.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
        scaleBgrx(frame, {scaled, out, out.width * 4});
        frame = {scaled, out, out.width * 4};
      }
      latest = frame;
      deliver(frame, timestamps.stamp(capturedAt), sink);
      // Keep the cadence; after a stall (a slow sink, a busy server) start afresh instead of bursting.
      const std::int64_t period = 1'000'000'000 / settings.frameRate;
      due += period;
      if (const std::int64_t now = clock->uptimeNanoseconds(); due < now) due = now + period;
    }
  }

  void deliver(const BgrxView& frame, std::int64_t timestamp, const FrameSink& sink) {
    sink(CapturedFrame{frame.size, frame.stride, frame.pixels, timestamp});
    frames_.fetch_add(1);
  }

  void drawCursor(const MutableBgrxView& picture, PixelRect region, std::vector<std::uint32_t>& pixels) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->get());
    if (cursor == nullptr) return;
    const PixelSize size{cursor->width, cursor->height};
    // Xlib hands the 32-bit ARGB values over in longs.
    pixels.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    const PixelPoint topLeft{cursor->x - cursor->xhot - region.origin.x,
                             cursor->y - cursor->yhot - region.origin.y};
    XFree(cursor);
    compositeCursor(picture, {size, pixels}, topLeft);
  }

  const std::string displayName_;
  std::unique_ptr<X11Connection> connection_;  // used by the capture thread while it runs
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  CaptureSettings settings_;   // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  bool resendWanted_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, PlatformError> createShmScreenCapture(std::string_view name) {
  // Prove the server reachable now, so a missing display fails at creation rather than at the first start.
  auto probe = X11Connection::open(name);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<ShmScreenCapture>(std::string(name));
}

}  // namespace varnex::platform::linux_x11
