#pragma once

#include "app/session_road.h"
#include "platform/audio_server.h"
#include "platform/display_server.h"
#include "platform/pasteboard.h"
#include "platform/platform_error.h"
#include "platform/screen_capture.h"
#include "platform/system_clock.h"
#include "platform/window_list.h"
#include "runtime/application_catalog.h"
#include "runtime/session_parts.h"
#include "runtime/text_focus_monitor.h"
#include "session/clock.h"

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace varnex::app {

// How the road reaches the desktop and the network.
struct RuntimeRoadOptions {
  std::string x11Display;                   // empty: $DISPLAY
  std::vector<std::string> localAddresses;  // the ICE agents' addresses; empty: the machine's interfaces
  // The tunnel addresses and the cable addresses of phones attached by USB, which the sessions prefer,
  // mark and classify their routes by; none: the sessions read the tunnel addresses themselves and know
  // no cable.
  std::function<std::set<std::string>()> tunnelAddresses;
  std::function<std::set<std::string>()> usbInterfaceAddresses;
  // The handlers of the sessions' input and display channels; none leaves those channels unserved.
  std::function<std::shared_ptr<runtime::ChannelHandlers>()> makeChannelHandlers;
  // The desktop's sound server: desktop audio for the viewer and the viewer's microphone played here.
  // None: sessions carry no audio of this computer and play no microphone.
  std::shared_ptr<platform::AudioServer> audio;
  bool recordsStreamQuality = false;  // "--check-stream-quality" among the program's arguments
  // Makes a session's screen capture on the X display named; none: the X server's own capture. Tests
  // wrap that capture to make it stop by itself as a failing one does.
  platform::ScreenCaptureFactory makeScreenCapture;
};

// Live sessions of this desktop: each a PeerSession on webrtcbin with an InputInjector for its display,
// captured from the X server. Holds the desktop services every session's injector and capture use, so
// it outlives the sessions it made. Main thread only.
class RuntimeSessionRoad final : public SessionRoad {
 public:
  // Connects to the X display; fails when it cannot be reached.
  [[nodiscard]] static std::expected<std::unique_ptr<RuntimeSessionRoad>, platform::PlatformError> create(
      RuntimeRoadOptions options);
  ~RuntimeSessionRoad() override;

  std::shared_ptr<LiveSession> makeSession(const SessionConfiguration& configuration) override;
  // Plays on the sound server's output `deviceUID` of the asked kind (none: the default output); null
  // without a sound server or when that output cannot be played on.
  std::unique_ptr<MicrophoneOutput> makeMicrophoneOutput(const std::optional<std::string>& deviceUID,
                                                         bool forApplications) override;
  std::uint32_t displayShowsDock(std::uint32_t displayID) override;
  std::vector<session::RunningMacApplication> runningApplications(
      const std::map<std::uint32_t, std::string>& identifiers) override;

 private:
  RuntimeSessionRoad(RuntimeRoadOptions options, std::unique_ptr<platform::DisplayServer> displays,
                     std::unique_ptr<platform::WindowList> windows);
  [[nodiscard]] platform::HostPasteboard& pasteboard();

  RuntimeRoadOptions options_;
  std::unique_ptr<platform::DisplayServer> displays_;
  std::unique_ptr<platform::WindowList> windows_;
  std::unique_ptr<platform::TextFocusReader> focusReader_;
  session::Clock& timers_ = *platform::systemClock();  // the process-wide clock lives on
  runtime::ApplicationCatalog catalog_;
  std::unique_ptr<platform::HostPasteboard> pasteboard_;  // the desktop clipboard every session shares
};

}  // namespace varnex::app
