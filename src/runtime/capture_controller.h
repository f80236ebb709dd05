#pragma once

#include "platform/display_server.h"
#include "platform/screen_capture.h"
#include "rtc/media_source.h"
#include "session/stream_resolution.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace varnex::runtime {

// Captures the shared display (a rectangle of the X screen) and feeds its frames, one by one, into the
// session's video source.
//
// Owned by the application controller, created when a viewer is approved and dropped when the session
// closes; it holds the session's video source, never the session. All operations run on the main thread,
// except `capturedFrameCount`, which any thread may call. Frames go from the capture's own thread
// straight into the video source; the state that path reads (video resolution, last timestamp, kept
// frame) sits behind `frameLock_`, and the stream identity with its frame counter behind `activity_`.
//
// Start and stop are synchronous: the X capture opens, proves and closes its stream without waiting on
// anyone. A configuration change is handed to the running capture and takes effect from its next frame.
class CaptureController final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDefaultFrameRate = 60;
  // What `onFailure` reports when the running capture ends by itself.
  static constexpr const char* kFailureText =
      "Screen sharing stopped. Check Screen Recording permission and the selected display.";

  CaptureController(std::unique_ptr<platform::ScreenCapture> capture,
                    std::shared_ptr<rtc::VideoSource> source, QObject* parent = nullptr);
  ~CaptureController() override;
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;

  // The rate to capture `display` at unless the stream asks for less (its refresh rate held to 30..120,
  // 60 when unknown).
  [[nodiscard]] static int preferredFrameRate(const platform::DisplayInfo& display);
  // The display's pixel size through the even-size rule.
  [[nodiscard]] static session::StreamResolution nativeResolution(const platform::DisplayInfo& display);

  // Starts capturing the display's rectangle, whose size in pixels is `width` x `height`. A running
  // capture is replaced. Fails with the platform's error, leaving the controller stopped.
  [[nodiscard]] std::expected<void, platform::PlatformError> start(const platform::DisplayInfo& display,
                                                                   std::int64_t width, std::int64_t height);
  // Stops and forgets the capture; nothing when none runs. Frame rate, pixel bound and cursor
  // visibility are kept for the next start.
  void stop();

  // Frame rate (held to 5..120) and an upper bound on the capture size from the stream profile.
  void reconfigure(int frameRate, std::optional<session::StreamResolution> monitorPixels);
  void setCursorVisible(bool visible);
  // Whether the latest frame is kept so that `resendLatestFrame` can deliver it again.
  void setFrameRefresh(bool enabled);
  // The size frames are streamed at from now on; set by the session, never cleared.
  void setVideoResolution(session::StreamResolution resolution);
  // Delivers the kept frame again with a new timestamp, when frame refresh is on and the running
  // capture has delivered a frame since it was turned on.
  void resendLatestFrame();
  // Frames delivered by the current capture; 0 while stopped. Any thread. A re-sent frame counts too:
  // it reaches the video source like any other, and the capture hands it over as one.
  [[nodiscard]] std::uint64_t capturedFrameCount() const;

  // Called on the main thread with `kFailureText` when the running capture ends by itself.
  std::function<void(const QString& reason)> onFailure;

  // Introspection for the owner's checks and for tests.
  [[nodiscard]] bool running() const { return stream_.has_value(); }
  [[nodiscard]] int desiredFrameRate() const { return desiredFrameRate_; }
  [[nodiscard]] std::optional<session::StreamResolution> appliedResolution() const {
    return appliedResolution_;
  }
  [[nodiscard]] bool showsCursor() const { return showsCursor_; }

 private:
  using StreamId = std::uint64_t;

  // Which capture is current and how many frames it produced; shared with the capture thread.
  struct Activity {
    mutable std::mutex lock;
    std::optional<StreamId> current;
    std::uint64_t frames = 0;
  };

  void applyConfiguration();
  [[nodiscard]] std::optional<session::StreamResolution> wantedSize() const;
  // Capture thread.
  void frameArrived(StreamId stream, const platform::CapturedFrame& frame);
  void deliverFrame(StreamId stream, const platform::CapturedFrame& frame);
  // Main thread, posted from the capture thread.
  void captureStopped(StreamId stream);

  const std::unique_ptr<platform::ScreenCapture> capture_;
  const std::shared_ptr<rtc::VideoSource> source_;

  // Main thread.
  std::optional<StreamId> stream_;
  StreamId lastStream_ = 0;
  platform::CaptureSettings configuration_;  // what the capture was last handed
  int desiredFrameRate_ = kDefaultFrameRate;
  std::optional<session::StreamResolution> monitorPixels_;
  std::optional<session::StreamResolution> nativeCaptureResolution_;
  std::optional<session::StreamResolution> appliedResolution_;
  bool showsCursor_ = true;
  bool appliedCursorVisibility_ = true;
  std::optional<int> appliedFrameRate_;
  bool updatingConfiguration_ = false;

  Activity activity_;

  // Frame side: read by the capture thread for every frame, set from the main thread.
  mutable std::mutex frameLock_;
  std::optional<session::StreamResolution> videoResolution_;
  std::optional<session::StreamResolution> outputSize_;  // last size given to the video source
  std::int64_t frameTimestamp_ = 0;                      // last timestamp handed over, ns
  bool frameRefreshEnabled_ = false;
  std::optional<StreamId> keptFrameStream_;  // the capture whose latest frame may be re-sent
};

}  // namespace varnex::runtime
