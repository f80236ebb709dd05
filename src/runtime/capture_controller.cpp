#include "runtime/capture_controller.h"
#include "platform/linux/main_thread.h"
#include "platform/system_clock.h"

#include "runtime/capture_sizing.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace varnex::runtime {
namespace {

Q_LOGGING_CATEGORY(captureLog, "app.orvanta.CaptureCursor")

using platform::CapturedFrame;
using platform::CaptureSettings;
using platform::PixelSize;
using session::StreamResolution;

const char* boolText(bool value) { return value ? "true" : "false"; }

// Capture sizes come from the sizing rules, which never exceed 3840 on a side.
PixelSize pixelSize(const StreamResolution& size) {
  return {static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height)};
}

}  // namespace

CaptureController::CaptureController(std::unique_ptr<platform::ScreenCapture> capture,
                                     std::shared_ptr<rtc::VideoSource> source, QObject* parent)
    : QObject(parent), capture_(std::move(capture)), source_(std::move(source)) {}

// The capture thread is joined before the object goes, so nothing it posted can outlive us unseen:
// Qt drops queued calls whose context object is destroyed.
CaptureController::~CaptureController() { stop(); }

int CaptureController::preferredFrameRate(const platform::DisplayInfo& display) {
  return runtime::preferredFrameRate(display.refreshRate);
}

StreamResolution CaptureController::nativeResolution(const platform::DisplayInfo& display) {
  return StreamResolution::evenSize(static_cast<double>(display.bounds.size.width),
                                    static_cast<double>(display.bounds.size.height));
}

std::optional<StreamResolution> CaptureController::wantedSize() const {
  return captureSizeFor(nativeCaptureResolution_, monitorPixels_, desiredFrameRate_);
}

std::expected<void, platform::PlatformError> CaptureController::start(const platform::DisplayInfo& display,
                                                                      std::int64_t width,
                                                                      std::int64_t height) {
  nativeCaptureResolution_ =
      StreamResolution::evenSize(static_cast<double>(width), static_cast<double>(height));
  const auto size = wantedSize();
  CaptureSettings settings;
  settings.frameRate = desiredFrameRate_;
  settings.showsCursor = showsCursor_;
  if (size) settings.outputSize = pixelSize(*size);

  const StreamId stream = ++lastStream_;
  stream_ = stream;
  configuration_ = settings;
  appliedFrameRate_.reset();
  {
    std::lock_guard lock(activity_.lock);
    activity_.current = stream;
    activity_.frames = 0;
  }
  auto started = capture_->start(
      display.bounds, settings, [this, stream](const CapturedFrame& frame) { frameArrived(stream, frame); },
      [this, stream](platform::PlatformError) {
        platform::postToMainThread(this, [stream](CaptureController& self) { self.captureStopped(stream); });
      });
  if (!started) {
    if (stream_ == stream) stop();
    return std::unexpected(started.error());
  }
  if (stream_ != stream) return {};
  appliedFrameRate_ = settings.frameRate;
  appliedResolution_ = size;
  appliedCursorVisibility_ = settings.showsCursor;
  qCInfo(captureLog, "Started desktop capture with cursor visible: %s", boolText(settings.showsCursor));
  applyConfiguration();
  return {};
}

void CaptureController::stop() {
  {
    std::lock_guard lock(activity_.lock);
    activity_.current.reset();
    activity_.frames = 0;
  }
  const auto stopped = std::exchange(stream_, std::nullopt);
  configuration_ = {};
  appliedFrameRate_.reset();
  nativeCaptureResolution_.reset();
  appliedResolution_.reset();
  if (!stopped) return;
  {
    std::lock_guard lock(frameLock_);
    if (keptFrameStream_ == stopped) keptFrameStream_.reset();
  }
  capture_->stop();
}

void CaptureController::reconfigure(int frameRate, std::optional<StreamResolution> monitorPixels) {
  desiredFrameRate_ = heldCaptureFrameRate(frameRate);
  monitorPixels_ = monitorPixels;
  applyConfiguration();
}

void CaptureController::setCursorVisible(bool visible) {
  if (visible != showsCursor_) qCInfo(captureLog, "Requested cursor visible: %s", boolText(visible));
  showsCursor_ = visible;
  applyConfiguration();
}

// One update at a time: a change that arrives while an update is being handed over is left to the
// loop, which compares the wanted configuration with the applied one again after every update.
void CaptureController::applyConfiguration() {
  if (updatingConfiguration_) return;
  updatingConfiguration_ = true;
  while (stream_ && appliedFrameRate_) {
    const int frameRate = desiredFrameRate_;
    const bool cursor = showsCursor_;
    const auto size = wantedSize();
    // Two absent sizes compare equal: with no size wanted and one applied, the capture keeps its size
    // but the frame rate or cursor still change.
    if (frameRate == *appliedFrameRate_ && cursor == appliedCursorVisibility_ && size == appliedResolution_)
      break;
    CaptureSettings settings = configuration_;
    if (size) settings.outputSize = pixelSize(*size);
    settings.showsCursor = cursor;
    settings.frameRate = frameRate;
    const StreamId updated = *stream_;
    capture_->update(settings);
    if (stream_ != updated) continue;  // replaced meanwhile: the new capture is compared afresh
    configuration_ = settings;
    if (cursor != appliedCursorVisibility_)
      qCInfo(captureLog, "Applied cursor visible: %s", boolText(cursor));
    appliedFrameRate_ = frameRate;
    appliedResolution_ = size;
    appliedCursorVisibility_ = cursor;
  }
  updatingConfiguration_ = false;
}

void CaptureController::setFrameRefresh(bool enabled) {
  std::lock_guard lock(frameLock_);
  frameRefreshEnabled_ = enabled;
  if (!enabled) keptFrameStream_.reset();
}

void CaptureController::setVideoResolution(StreamResolution resolution) {
  std::lock_guard lock(frameLock_);
  videoResolution_ = resolution;
}

void CaptureController::resendLatestFrame() {
  if (!stream_) return;
  {
    std::lock_guard lock(frameLock_);
    if (!frameRefreshEnabled_ || keptFrameStream_ != stream_) return;
  }
  // Not under the lock: a capture may hand the frame over on this very thread.
  capture_->resendLatestFrame();
}

std::uint64_t CaptureController::capturedFrameCount() const {
  std::lock_guard lock(activity_.lock);
  return activity_.frames;
}

void CaptureController::frameArrived(StreamId stream, const CapturedFrame& frame) {
  {
    std::lock_guard lock(activity_.lock);
    if (activity_.current != stream) return;  // a late frame of a replaced or stopped capture
    ++activity_.frames;
  }
  deliverFrame(stream, frame);
}

void CaptureController::deliverFrame(StreamId stream, const CapturedFrame& frame) {
  const std::int64_t measured =
      frame.timestampNanoseconds >= 1 ? frame.timestampNanoseconds
                                     : platform::systemClock()->uptimeNanoseconds();
  std::int64_t timestamp = 0;
  StreamResolution output;
  bool resized = false;
  {
    std::lock_guard lock(frameLock_);
    // Always rising, across captures too: the encoder drops a frame that does not move time on.
    frameTimestamp_ = std::max(measured, frameTimestamp_ + 1);
    timestamp = frameTimestamp_;
    output = outputSizeFor(videoResolution_, frame.size.width, frame.size.height);
    resized = outputSize_ != output;
    outputSize_ = output;
    if (frameRefreshEnabled_) keptFrameStream_ = stream;
  }
  // The video source scales every frame to its output size, so a frame of another size is handed over
  // as it is rather than copied here.
  if (resized) source_->setOutputSize(static_cast<int>(output.width), static_cast<int>(output.height));
  rtc::VideoFrameView view;
  view.width = frame.size.width;
  view.height = frame.size.height;
  view.format = rtc::PixelFormat::bgrx;
  view.timestampNs = timestamp;
  view.planes[0] = frame.pixels.data();
  view.strides[0] = frame.stride;
  source_->pushFrame(view);
}

void CaptureController::captureStopped(StreamId stream) {
  if (stream_ != stream) return;  // a capture already replaced or stopped
  if (onFailure) onFailure(QString::fromUtf8(kFailureText));
}

}  // namespace varnex::runtime
