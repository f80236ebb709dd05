#pragma once

#include "runtime/channel_session.h"
#include "runtime/data_channel_registry.h"
#include "runtime/text_channel.h"
#include "session/adaptive_desktop_size.h"
#include "session/display_control_message.h"
#include "session/display_geometry.h"
#include "session/shareable_display.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::runtime {

// The user texts of the display channel's refusals.
namespace display_notes {
inline constexpr std::string_view kNotAvailable = "This display is not available.";
inline constexpr std::string_view kAlreadySelected = "This display is already selected.";
inline constexpr std::string_view kEnableDeviceSized =
    "Enable device-sized displays in Varnex Host, then try again.";
inline constexpr std::string_view kSwitchFailed =
    "The requested display could not be shared. Your previous display is still connected.";
}  // namespace display_notes

// Cuts a note to at most `maxBytes` UTF-8 bytes, at a character boundary: the viewer refuses a
// "rejected" message whose note is longer in bytes, and a cut inside a character is not UTF-8.
[[nodiscard]] std::string cutNote(std::string_view note,
                                  std::size_t maxBytes = session::DisplayControlMessage::kMaxNoteBytes);

// The displays channel of one session: tells the viewer which displays it may watch and which one it
// watches, takes its requests for another display or a display fitted to it, and reports how a switch
// ended. It never switches itself: the controller does, through `onDisplayRequest` and
// `onAdaptiveDisplayRequest`, and must answer each with exactly one of `displayChanged`,
// `displaySwitchFailed` or `rejectDisplayRequest`; until then the session stays switching and input is
// frozen. Owned by the session, which serves the channel's traffic with it through its data-channel
// registry (the list goes out each time the channel opens); main thread only.
class DisplayChannel final : public DataChannelHandler {
 public:
  static constexpr double kRequestSpacing = 0.35;        // seconds between display requests
  static constexpr double kAdaptiveSpacing = 1.0;        // seconds before a fitted-display request
  static constexpr double kRefreshSpacing = 0.25;        // seconds between lists sent for "refresh"
  static constexpr std::uint64_t kMaxBuffered = 16'384;  // bytes waiting in the channel before a drop

  DisplayChannel(ChannelSession session, std::shared_ptr<TextChannel> channel);

  // Requests of the viewer, answered by the controller.
  std::function<void(const std::string& displayID)> onDisplayRequest;
  std::function<void(const session::AdaptiveDesktopSize& size)> onAdaptiveDisplayRequest;
  // Whether `onAdaptiveDisplayRequest` is served now; without it, whenever it is installed.
  std::function<bool()> takesAdaptiveDisplayRequests;
  // Whether an extended display could be offered; without it, or when it answers none, the list carries
  // no such key.
  std::function<std::optional<bool>()> extendedDisplayAvailable;
  // The viewer's cursor wishes from "refresh" (hide the captured cursor, hand the pointer back
  // automatically); installed when the session supports them, which the list then says.
  std::function<void(bool hideCapturedCursor, bool automaticPointerHandoff)> onCursorPreference;
  // The session's view of its pointer: whether the automatic handoff is on and the local pointer in use.
  std::function<bool()> automaticPointerHandoff;
  std::function<bool()> macPointerActive;
  // Whether the viewer's offer asks for control (input to the desktop).
  std::function<bool()> offerAllowsControl;
  // Stops the replay of scrolling and forgets a pending text-focus request: a switch freezes input.
  std::function<void()> freezeInput;
  // Runs a Dock request that waited for the switch to its display (its control message's sequence).
  std::function<void(std::uint64_t sequence)> revealPendingDock;
  // The shared display's geometry changed (a new list or a completed switch).
  std::function<void(const session::DisplayGeometry&)> onActiveGeometry;
  // A session with an extended display never switches to another display.
  bool extendedDisplaySession = false;

  // The channel's traffic, as the session's registry hands it over.
  void onOpen(const std::shared_ptr<rtc::DataChannel>& /*channel*/) override { sendDisplayList(); }
  void onMessage(const std::shared_ptr<rtc::DataChannel>& /*channel*/, std::string_view payload) override {
    handleMessage(payload);
  }

  // One message the viewer sent on the channel.
  void handleMessage(std::string_view payload);

  // Announces the list when the session is approved and has an active display.
  void sendDisplayList();
  // Stores the list and the active display and announces them; ignored (false) when the session is
  // closed, the list is empty, longer than 16 or holds an invalid entry, or does not hold `activeID`.
  bool setShareableDisplays(std::vector<session::ShareableDisplay> displays, std::string activeID,
                            session::DisplayGeometry geometry);
  void beginDisplaySwitch(const std::string& displayID);
  // The switch is done: `displayNumber` is the display's number for the input sink. False, changing and
  // sending nothing, when no switch runs, the session is closed, the display is not in `displays` or the
  // input sink refuses the display; the switch then still waits for the controller's one answer. A
  // `displays` list that is not valid is not stored: the active display and the list stay as they were.
  bool displayChanged(const std::string& displayID, std::uint32_t displayNumber,
                      const session::DisplayGeometry& geometry,
                      std::vector<session::ShareableDisplay> displays);
  // The switch failed and the former display is shared again: re-announces the list, then rejects.
  bool displaySwitchFailed(const std::string& displayID, std::uint32_t displayNumber,
                           const session::DisplayGeometry& geometry,
                           std::vector<session::ShareableDisplay> displays);
  void rejectDisplayRequest(std::string_view note);

  // A Dock request waits for the switch to `displayID` (dropped when the switch is refused).
  void setPendingDock(std::string displayID, std::uint64_t sequence);

  [[nodiscard]] bool displaySwitching() const { return displaySwitching_; }
  [[nodiscard]] const std::optional<std::string>& activeDisplayID() const { return activeDisplayID_; }
  [[nodiscard]] const std::optional<session::DisplayGeometry>& activeGeometry() const {
    return activeGeometry_;
  }
  [[nodiscard]] const std::vector<session::ShareableDisplay>& shareableDisplays() const { return displays_; }
  [[nodiscard]] std::uint64_t displayRequestSequence() const { return requestSequence_; }
  [[nodiscard]] bool isShareable(const std::string& id) const;
  // The display fitted to this viewer, set by the controller.
  std::optional<std::string> fittedDisplayID;
  // Whether the shared display is the one fitted to this viewer.
  [[nodiscard]] bool fittedDisplayActive() const;

 private:
  void send(session::DisplayControlMessage message);
  [[nodiscard]] bool controlOffered() const { return offerAllowsControl && offerAllowsControl(); }
  [[nodiscard]] bool adaptiveRequestsTaken() const {
    return onAdaptiveDisplayRequest && (!takesAdaptiveDisplayRequests || takesAdaptiveDisplayRequests());
  }
  void storeGeometry(const session::DisplayGeometry& geometry);

  ChannelSession session_;
  std::shared_ptr<TextChannel> channel_;
  std::vector<session::ShareableDisplay> displays_;
  std::optional<std::string> activeDisplayID_;
  std::optional<session::DisplayGeometry> activeGeometry_;
  std::uint64_t stateSequence_ = 0;
  std::uint64_t requestSequence_ = 0;
  double lastRequest_ = -std::numeric_limits<double>::infinity();
  double lastRefresh_ = -std::numeric_limits<double>::infinity();
  bool displaySwitching_ = false;
  struct PendingDock {
    std::string displayID;
    std::uint64_t sequence = 0;
  };
  std::optional<PendingDock> pendingDock_;
};

}  // namespace varnex::runtime
