#include "platform/capture_scheduler.h"
#include "platform/frame_pixels.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/screen_capture.h"
#include "platform/system_clock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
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

// The intersection of two rectangles; empty (zero size) when they do not overlap.
PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  const std::int32_t left = std::max(a.origin.x, b.origin.x);
  const std::int32_t top = std::max(a.origin.y, b.origin.y);
  const std::int32_t right = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const std::int32_t bottom = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  if (right <= left || bottom <= top) return {};
  return {{left, top}, {right - left, bottom - top}};
}

std::int64_t area(const PixelRect& rect) {
  return std::int64_t{rect.size.width} * std::int64_t{rect.size.height};
}

// Each part read is one request and its reply: beyond this many parts their bounding box is read.
constexpr std::size_t kMostPartsRead = 4;

// What a partial read of `parts` (in the picture's coordinates, inside it) reads: the parts, or their
// bounding box when there are too many; none when reading the whole picture is about as cheap (the
// parts cover half of it or more).
std::optional<std::vector<PixelRect>> partsWorthReading(std::vector<PixelRect> parts, PixelSize picture) {
  std::erase_if(parts, [](const PixelRect& r) { return r.size.isEmpty(); });
  if (parts.size() > kMostPartsRead) {
    PixelRect box = parts.front();
    for (const PixelRect& r : parts) {
      const std::int32_t right = std::max(box.origin.x + box.size.width, r.origin.x + r.size.width);
      const std::int32_t bottom = std::max(box.origin.y + box.size.height, r.origin.y + r.size.height);
      box.origin = {std::min(box.origin.x, r.origin.x), std::min(box.origin.y, r.origin.y)};
      box.size = {right - box.origin.x, bottom - box.origin.y};
    }
    parts = {box};
  }
  std::int64_t covered = 0;
  for (const PixelRect& r : parts) covered += area(r);
  if (covered * 2 >= area({{0, 0}, picture})) return std::nullopt;
  return parts;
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
    // The image request is a round trip of its own that fails when the server refuses it: no sync after
    // it, which would be a second round trip in every frame's time.
    if (attached_)
      return XShmGetImage(display, root, image_, region_.origin.x, region_.origin.y, AllPlanes) != 0;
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

  // Reads only `parts` (inside the region, in its coordinates) into the kept picture and leaves the
  // rest of it as it was; false when the server refuses.
  [[nodiscard]] bool readParts(const std::vector<PixelRect>& parts) {
    if (image_ == nullptr) return read();
    Display* display = connection_.get();
    const Window root = DefaultRootWindow(display);
    if (attached_ && patch_.shmaddr == nullptr) {
      // Tried once: where the second segment cannot be had, every grab reads the whole region.
      if (patchRefused_ || !attachPatch()) {
        patchRefused_ = true;
        return read();
      }
    }
    for (const PixelRect& part : parts) {
      const int x = region_.origin.x + part.origin.x;
      const int y = region_.origin.y + part.origin.y;
      const auto width = static_cast<unsigned>(part.size.width);
      const auto height = static_cast<unsigned>(part.size.height);
      if (!attached_) {
        // Into the kept image in place: the reply crosses the socket, which only a small part affords.
        if (XGetSubImage(display, root, x, y, width, height, AllPlanes, ZPixmap, image_, part.origin.x,
                         part.origin.y) == nullptr)
          return false;
        continue;
      }
      // The server writes the part's rows packed into the second segment; they are copied into place.
      XImage* piece = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap,
                                      patch_.shmaddr, &patch_, width, height);
      if (piece == nullptr) return false;
      const bool taken = XShmGetImage(display, root, piece, x, y, AllPlanes) != 0;
      if (taken) {
        const auto rowBytes = static_cast<std::size_t>(part.size.width) * 4;
        for (std::int32_t row = 0; row < part.size.height; ++row) {
          std::memcpy(image_->data +
                          static_cast<std::ptrdiff_t>(part.origin.y + row) * image_->bytes_per_line +
                          static_cast<std::ptrdiff_t>(part.origin.x) * 4,
                      piece->data + static_cast<std::ptrdiff_t>(row) * piece->bytes_per_line, rowBytes);
        }
      }
      piece->data = nullptr;  // the segment's memory, not the image's own
      XDestroyImage(piece);
      if (!taken) return false;
    }
    return connection_.syncAndTakeError() == 0;
  }

  [[nodiscard]] MutableBgrxView pixels() const {
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    return {{reinterpret_cast<std::uint8_t*>(image_->data), bytes}, region_.size, image_->bytes_per_line};
  }
  [[nodiscard]] bool usesSharedMemory() const { return attached_; }

 private:
  // A second segment as large as the region, for the parts; made on the first partial read.
  [[nodiscard]] bool attachPatch() {
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    patch_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);  // readable by this user only
    if (patch_.shmid < 0) return false;
    patch_.shmaddr = static_cast<char*>(shmat(patch_.shmid, nullptr, 0));
    if (patch_.shmaddr == reinterpret_cast<char*>(-1)) {
      patch_.shmaddr = nullptr;
      shmctl(patch_.shmid, IPC_RMID, nullptr);
      return false;
    }
    patch_.readOnly = False;
    patchAttached_ = XShmAttach(connection_.get(), &patch_) != 0 && connection_.syncAndTakeError() == 0;
    shmctl(patch_.shmid, IPC_RMID, nullptr);
    if (!patchAttached_) {
      shmdt(patch_.shmaddr);
      patch_.shmaddr = nullptr;
    }
    return patchAttached_;
  }

  void release() {
    if (patchAttached_) {
      XShmDetach(connection_.get(), &patch_);
      (void)connection_.syncAndTakeError();
      patchAttached_ = false;
    }
    if (patch_.shmaddr != nullptr) {
      shmdt(patch_.shmaddr);
      patch_.shmaddr = nullptr;
    }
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
  XShmSegmentInfo patch_{};
  bool patchAttached_ = false;
  bool patchRefused_ = false;
};

// What the server reports about the root window: damage (changed pixels) through XDamage, cursor image
// changes through XFixes. Lives on the capture's connection, used by the capture thread only.
class ChangeWatch {
 public:
  ChangeWatch(X11Connection& connection, bool cursorEvents, int fixesEvent)
      : connection_(connection), fixesEvent_(fixesEvent) {
    Display* display = connection_.get();
    int error = 0;
    int major = 0;
    int minor = 0;
    if (XDamageQueryExtension(display, &damageEvent_, &error) == 0 ||
        XDamageQueryVersion(display, &major, &minor) == 0 ||
        XFixesQueryVersion(display, &major, &minor) == 0 || major < 2) {
      return;
    }
    // One event when the damage goes from empty to not empty; the capture subtracts it when it grabs.
    damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(display, nullptr, 0);
    kept_ = XFixesCreateRegion(display, nullptr, 0);
    unseen_ = XFixesCreateRegion(display, nullptr, 0);
    if (cursorEvents)
      XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
    if (connection_.syncAndTakeError() != 0) release();
  }
  ~ChangeWatch() { release(); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  [[nodiscard]] bool available() const { return damage_ != 0; }

  // Reads the events that arrived, without waiting; true when any says something may have changed.
  [[nodiscard]] bool takeEvents() {
    Display* display = connection_.get();
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEvent_ + XDamageNotify) changed = true;
      if (event.type == fixesEvent_ + XFixesCursorNotify) {
        changed = true;
        cursorChanged_ = true;
      }
    }
    return changed;
  }
  // Whether damage was reported by the time of the last round trip, taking those reports off the queue
  // (the caller takes the damage itself next); other events stay for `takeEvents`.
  [[nodiscard]] bool damageReported() {
    Display* display = connection_.get();
    bool reported = false;
    XEvent event;
    while (XCheckTypedEvent(display, damageEvent_ + XDamageNotify, &event) != 0) reported = true;
    return reported;
  }
  // Forgets the damage the server holds (a whole grab follows).
  void discardDamage() {
    XDamageSubtract(connection_.get(), damage_, None, None);
    XFixesSetRegion(connection_.get(), kept_, nullptr, 0);
    cursorChanged_ = false;
  }
  // Keeps the damage so far for the next grab and empties the server's, so the next change is reported
  // again. No round trip: the region stays on the server.
  void keepDamage() {
    Display* display = connection_.get();
    XDamageSubtract(display, damage_, None, parts_);
    XFixesUnionRegion(display, kept_, kept_, parts_);
  }
  struct Changes {
    bool any = false;              // some damage lay in the region, or the cursor image changed
    std::vector<PixelRect> parts;  // the damage inside the region, in the region's coordinates
  };
  // Takes the damage the server holds (what a grab after this call must read).
  [[nodiscard]] Changes takeDamageIn(PixelRect region) {
    takeInto(parts_);
    return fetch(parts_, region);
  }
  // Takes it without asking where it lay (no round trip), for a grab that reads everything;
  // `takenUnseenIn` tells afterwards.
  void takeDamageUnseen() { takeInto(unseen_); }
  [[nodiscard]] Changes takenUnseenIn(PixelRect region) { return fetch(unseen_, region); }

 private:
  void takeInto(XserverRegion into) {
    Display* display = connection_.get();
    XDamageSubtract(display, damage_, None, into);
    XFixesUnionRegion(display, into, into, kept_);
    XFixesSetRegion(display, kept_, nullptr, 0);
  }
  [[nodiscard]] Changes fetch(XserverRegion taken, PixelRect region) {
    Display* display = connection_.get();
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, taken, &count);
    Changes damage{std::exchange(cursorChanged_, false), {}};
    for (int i = 0; rects != nullptr && i < count; ++i) {
      const XRectangle& r = rects[i];
      const PixelRect inside = intersection({{r.x, r.y}, {r.width, r.height}}, region);
      if (inside.size.isEmpty()) continue;
      damage.any = true;
      damage.parts.push_back(
          {{inside.origin.x - region.origin.x, inside.origin.y - region.origin.y}, inside.size});
    }
    if (rects != nullptr) XFree(rects);
    return damage;
  }

  void release() {
    Display* display = connection_.get();
    if (damage_ != 0) XDamageDestroy(display, damage_);
    if (parts_ != 0) XFixesDestroyRegion(display, parts_);
    if (kept_ != 0) XFixesDestroyRegion(display, kept_);
    if (unseen_ != 0) XFixesDestroyRegion(display, unseen_);
    damage_ = 0;
    parts_ = 0;
    kept_ = 0;
    unseen_ = 0;
    (void)connection_.syncAndTakeError();
  }

  X11Connection& connection_;
  int fixesEvent_ = 0;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  XserverRegion kept_ = 0;    // damage taken off the server's but not yet grabbed
  XserverRegion unseen_ = 0;  // damage a whole grab took without asking where it lay
  bool cursorChanged_ = false;
};

class ShmScreenCapture final : public ScreenCapture {
 public:
  ShmScreenCapture(std::string displayName, CapturePacing pacing, std::shared_ptr<session::Clock> clock)
      : displayName_(std::move(displayName)),
        pacing_(pacing),
        clock_(std::move(clock)),
        realTime_(clock_ == systemClock()),
        wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ShmScreenCapture() override {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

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
    int fixesEvent = 0;
    int fixesError = 0;
    const bool cursorAvailable = XFixesQueryExtension(display, &fixesEvent, &fixesError) != 0;
    // Watching starts before the first read, so no change after it goes unseen.
    std::unique_ptr<ChangeWatch> watch;
    if (pacing_ == CapturePacing::onChange) {
      watch = std::make_unique<ChangeWatch>(**connection, cursorAvailable, fixesEvent);
      if (!watch->available()) watch.reset();
    }
    auto reader = std::make_unique<RegionReader>(**connection, region);
    reader->trySharedMemory();
    // The damage so far (the server damages the whole root when the watch is made) is discarded before
    // the first read, not after it: the server handles this connection's requests in order, so the read
    // holds everything the discard dropped, and a change after the discard is reported. Discarded after
    // the read, a change another client made between the two was dropped unseen and, the damage being
    // not empty then, never reported: the picture stayed stale until some later change.
    if (watch) watch->discardDamage();
    if (!reader->read()) return std::unexpected(PlatformError::captureFailed);

    connection_ = std::move(*connection);
    frames_ = 0;
    {
      std::lock_guard lock(mutex_);
      settings_ = held(settings);
      stopping_ = false;
      resendWanted_ = false;
    }
    thread_ =
        std::thread([this, region, cursorAvailable, reader = std::move(reader), watch = std::move(watch),
                     sink = std::move(sink), onStopped = std::move(onStopped)]() mutable {
          run(region, cursorAvailable, *reader, watch.get(), sink, onStopped);
          watch.reset();
          reader.reset();  // detaches from the server while the connection still exists
        });
    return {};
  }

  void update(const CaptureSettings& settings) override {
    {
      std::lock_guard lock(mutex_);
      settings_ = held(settings);
    }
    wake();
  }

  void resendLatestFrame() override {
    {
      std::lock_guard lock(mutex_);
      resendWanted_ = true;
    }
    wake();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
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
  void wake() {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
      // Only a full counter fails, and then a wake-up is already pending.
    }
  }

  // Waits until `deadline` on the capture's clock, or until a change (when `forChanges`), a stop, a
  // resend or an update comes. On the system clock the thread blocks in ppoll on the X connection and
  // the wake-up descriptor, to the nanosecond: a wait rounded up to whole milliseconds would put every
  // frame of a desktop changing at the frame rate up to a millisecond behind its slot. A stepped test
  // clock moves only when the test moves it, so there the thread sleeps on that clock, in short slices
  // while it watches for changes.
  void waitUntil(std::int64_t deadline, bool forChanges) {
    const std::int64_t now = clock_->uptimeNanoseconds();
    if (deadline <= now) return;
    if (!realTime_) {
      clock_->sleepUntil(forChanges ? std::min(deadline, now + kSteppedSliceNanoseconds) : deadline);
      return;
    }
    if (forChanges && XPending(connection_->get()) > 0) return;
    std::array<pollfd, 2> fds{pollfd{wakeFd_, POLLIN, 0},
                              pollfd{ConnectionNumber(connection_->get()), POLLIN, 0}};
    const std::int64_t left = deadline - now;
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    if (::ppoll(fds.data(), forChanges ? 2 : 1, &timeout, nullptr) > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing to drain: another wait took it.
      }
    }
  }

  void run(PixelRect region, bool cursorAvailable, RegionReader& reader, ChangeWatch* watch,
           const FrameSink& sink, const StopHandler& onStopped) {
    RisingTimestamps timestamps;
    std::vector<std::uint8_t> scaled;
    std::vector<std::uint32_t> cursorPixels;
    std::optional<BgrxView> latest;  // the last frame handed out, valid until the next read
    bool changed = false;            // a change seen and not yet grabbed
    bool resettled = false;          // new settings: the next frame is grabbed whatever changed
    std::optional<CaptureSettings> applied;
    std::optional<PixelPoint> cursorDrawnAt;
    std::optional<PixelRect> cursorDrawnOver;  // the kept picture's pixels the cursor covers
    bool wholeNext = false;                    // the last grab's damage was worth reading it all
    std::int64_t nextCursorCheck = 0;
    // On a timer, a frame that starts up to half an interval after its slot keeps the cadence. Paced by
    // changes, the changes set it: a change is grabbed as soon as it is seen, up to an interval before
    // its slot, whatever the phase between the desktop's changes and the frames before them.
    CaptureScheduler pacing(CaptureSettings{}.frameRate,
                            watch != nullptr
                                ? CaptureScheduler::Tolerance{.keptLateness = 0, .earliness = 1}
                                : CaptureScheduler::Tolerance{.keptLateness = 0.5, .earliness = 0},
                            kIdleRepeatNanoseconds);
    for (bool first = true;; first = false) {
      CaptureSettings settings;
      bool resend = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        resend = std::exchange(resendWanted_, false);
        settings = settings_;
      }
      if (applied && settings != *applied) resettled = changed = true;
      applied = settings;
      pacing.setFrameRate(settings.frameRate);
      std::int64_t now = clock_->uptimeNanoseconds();
      if (resend && latest) {
        deliver(*latest, timestamps.stamp(now), sink);
        continue;
      }
      const bool cursorShown = settings.showsCursor && cursorAvailable;
      if (watch != nullptr && !first) {
        bool seen = watch->takeEvents();
        // The cursor moves without damaging the window under it: look where it is once an interval.
        if (!seen && !changed && cursorShown && now >= nextCursorCheck) {
          nextCursorCheck = now + pacing.interval();
          seen = pointerPosition() != cursorDrawnAt;
        }
        if (seen) pacing.changeSeen(now);
        changed = seen || changed;
      }
      // On a timer every frame is grabbed, changed or not.
      const CaptureScheduler::Step step = pacing.next(now, changed || watch == nullptr);
      if (step.action == CaptureScheduler::Action::repeat) {
        if (latest) {
          pacing.repeated(now);
          deliver(*latest, timestamps.stamp(now), sink);
          continue;
        }
        changed = resettled = true;  // nothing to repeat (cannot happen after the first frame): grab
      } else if (step.action == CaptureScheduler::Action::renew && watch != nullptr) {
        // What changed so far goes into the next frame, which waits for the next change.
        watch->keepDamage();
        waitUntil(step.until, true);
        continue;
      } else if (step.action != CaptureScheduler::Action::grab) {
        // Waiting for the next slot, a change seen meanwhile changes nothing; waiting for a change, the
        // cursor is looked at once an interval.
        const bool forChanges = !changed && watch != nullptr;
        waitUntil(forChanges && cursorShown ? std::min(step.until, nextCursorCheck) : step.until, forChanges);
        continue;
      }
      // What changed, where the server says: then only that is read into the kept picture, when that
      // is cheaper than reading it all. After a grab that read it all for its damage, the next reads it
      // all too, without first asking where the damage lies (a round trip before every read of a desktop
      // that changes all over); where it lay is looked at once that frame has gone.
      std::optional<std::vector<PixelRect>> parts;
      const bool unseen = wholeNext && watch != nullptr && !first && !resettled;
      if (unseen) {
        watch->takeDamageUnseen();
      } else if (watch != nullptr && !first && !resettled) {
        auto damage = watch->takeDamageIn(region);
        if (!damage.any && !(cursorShown && pointerPosition() != cursorDrawnAt)) {
          changed = false;  // the damage lay elsewhere on the screen, or a grab already read it
          pacing.changeDropped();
          continue;
        }
        // The cursor drawn into the kept picture goes with the pixels read back under it.
        if (cursorDrawnOver) damage.parts.push_back(*cursorDrawnOver);
        parts = partsWorthReading(std::move(damage.parts), region.size);
      }
      // A whole grab holds all the damage so far; what comes after the discard is the next change.
      if (resettled && watch != nullptr) watch->discardDamage();
      // The cadence counts from here, where the damage was taken, not from the end of the read.
      pacing.grabbed(now);
      // The first frame reuses the read that start made to prove the region readable.
      if (!first && !(parts ? reader.readParts(*parts) : reader.read())) {
        onStopped(PlatformError::captureFailed);
        return;
      }
      // Damage that came in while this grab was reading (another client's requests that the server ran
      // between taking the damage and the read, often the rest of the paint that set the grab off) is
      // read into this frame too. Left for a frame of its own, it would mostly read again what this one
      // already shows, one frame more than the desktop made. The read ended with a round trip, so its
      // report is queued by now: nothing more is asked of the server when there is none.
      if (watch != nullptr && !first && watch->damageReported()) {
        auto during = watch->takeDamageIn(region);
        if (during.any) {
          const auto more = partsWorthReading(std::move(during.parts), region.size);
          if (!(more ? reader.readParts(*more) : reader.read())) {
            onStopped(PlatformError::captureFailed);
            return;
          }
        }
      }
      // Stamped once the picture is read: what it shows is at least that old.
      const std::int64_t readAt = clock_->uptimeNanoseconds();
      changed = resettled = false;
      const MutableBgrxView picture = reader.pixels();
      cursorDrawnAt.reset();
      cursorDrawnOver.reset();
      if (settings.showsCursor && cursorAvailable)
        cursorDrawnAt = drawCursor(picture, region, cursorPixels, cursorDrawnOver);
      BgrxView frame{picture.pixels, picture.size, picture.stride};
      if (settings.outputSize && *settings.outputSize != region.size) {
        const PixelSize out = *settings.outputSize;
        scaled.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
        scaleBgrx(frame, {scaled, out, out.width * 4});
        frame = {scaled, out, out.width * 4};
      }
      latest = frame;
      deliver(frame, timestamps.stamp(readAt), sink);
      if (unseen) {
        const auto taken = watch->takenUnseenIn(region);
        wholeNext = taken.any && !partsWorthReading(taken.parts, region.size);
      } else {
        wholeNext = watch != nullptr && !first && !parts;
      }
    }
  }

  void deliver(const BgrxView& frame, std::int64_t timestamp, const FrameSink& sink) {
    // Counted before it is handed, so whoever has seen the frame also sees it counted.
    frames_.fetch_add(1);
    sink(CapturedFrame{frame.size, frame.stride, frame.pixels, timestamp});
  }

  // Where the pointer is on the screen.
  std::optional<PixelPoint> pointerPosition() {
    Display* display = connection_->get();
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &windowX, &windowY,
                      &mask) == 0)
      return std::nullopt;
    return PixelPoint{x, y};
  }

  // Draws the cursor into the picture; returns where the pointer was, and in `covered` the pixels of
  // the picture it was drawn over (none when it lies outside).
  std::optional<PixelPoint> drawCursor(const MutableBgrxView& picture, PixelRect region,
                                       std::vector<std::uint32_t>& pixels,
                                       std::optional<PixelRect>& covered) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->get());
    if (cursor == nullptr) return std::nullopt;
    const PixelSize size{cursor->width, cursor->height};
    // Xlib hands the 32-bit ARGB values over in longs.
    pixels.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    const PixelPoint at{cursor->x, cursor->y};
    const PixelPoint topLeft{cursor->x - cursor->xhot - region.origin.x,
                             cursor->y - cursor->yhot - region.origin.y};
    XFree(cursor);
    compositeCursor(picture, {size, pixels}, topLeft);
    const PixelRect over = intersection({topLeft, size}, {{0, 0}, picture.size});
    if (!over.size.isEmpty()) covered = over;
    return at;
  }

  static constexpr std::int64_t kIdleRepeatNanoseconds =
      static_cast<std::int64_t>(kIdleRepeatSeconds * 1'000'000'000);
  static constexpr std::int64_t kSteppedSliceNanoseconds = 1'000'000;

  const std::string displayName_;
  const CapturePacing pacing_;
  const std::shared_ptr<session::Clock> clock_;
  const bool realTime_;  // the system clock: waits block in poll
  const int wakeFd_;     // eventfd: stop, resend and update wake the capture thread's poll
  std::unique_ptr<X11Connection> connection_;  // used by the capture thread while it runs
  std::thread thread_;
  std::mutex mutex_;
  CaptureSettings settings_;   // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  bool resendWanted_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, PlatformError> createShmScreenCapture(
    std::string_view name, CapturePacing pacing, std::shared_ptr<session::Clock> clock) {
  // Prove the server reachable now, so a missing display fails at creation rather than at the first start.
  auto probe = X11Connection::open(name);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<ShmScreenCapture>(std::string(name), pacing, std::move(clock));
}

}  // namespace varnex::platform::linux_x11
