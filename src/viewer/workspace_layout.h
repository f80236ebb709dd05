#pragma once

#include "session/json.h"
#include "viewer/desktop_viewport.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The viewer's workspace settings (how keyboard, trackpad and toolbar sit around the remote desktop)
// and the heights of the keyboard deck's bands.
namespace varnex::viewer {

enum class WorkspacePreset { compact, fullScreen, laptop, floating, thumb };

inline constexpr std::array kWorkspacePresets{WorkspacePreset::compact, WorkspacePreset::fullScreen,
                                              WorkspacePreset::laptop, WorkspacePreset::floating,
                                              WorkspacePreset::thumb};

[[nodiscard]] std::string_view rawValue(WorkspacePreset preset);  // also its identifier
[[nodiscard]] std::optional<WorkspacePreset> workspacePreset(std::string_view raw);
[[nodiscard]] std::string_view title(WorkspacePreset preset);

// The text size the viewer asks for when the host fits a virtual display to it.
enum class AdaptiveDisplayDensity { largerText, standard, moreSpace };

inline constexpr std::array kAdaptiveDisplayDensities{
    AdaptiveDisplayDensity::largerText, AdaptiveDisplayDensity::standard, AdaptiveDisplayDensity::moreSpace};

[[nodiscard]] std::string_view rawValue(AdaptiveDisplayDensity density);
[[nodiscard]] std::optional<AdaptiveDisplayDensity> adaptiveDisplayDensity(std::string_view raw);
[[nodiscard]] std::string_view title(AdaptiveDisplayDensity density);

struct WorkspaceLayout {
  WorkspacePreset preset = WorkspacePreset::fullScreen;
  double height = 0.34;  // of the screen taken by the keyboard, 0.22 to 0.65
  DesktopScaleMode scale = DesktopScaleMode::fit;
  std::optional<bool> scaleChosen;         // the user picked `scale` (absent: never asked)
  std::string trackpadStyle = "space";     // "space" or "dedicated"
  std::string trackpadPosition = "below";  // "above" or "below"
  bool split = false;
  bool functionRow = false;
  bool shortcuts = false;
  bool roundButtons = false;
  bool toolbar = true;
  double floatingWidth = 0.8;                        // of the screen width, 0.55 to 1
  double floatingX = 0.5;                            // 0 to 1
  double floatingY = 0.85;                           // 0 to 1
  std::optional<double> trackpadFraction;            // 0.12 to 0.55 when present
  std::optional<double> standaloneTrackpadFraction;  // 0.12 to 0.5 when present
  std::optional<bool> edgeActions;

  WorkspaceLayout() = default;
  // The layout a preset starts with.
  explicit WorkspaceLayout(WorkspacePreset start);

  // Every range and text rule holds. Decoding applies none of them.
  [[nodiscard]] bool valid() const;
  // Fill on a tablet unless the user picked a scale; otherwise `scale`.
  [[nodiscard]] DesktopScaleMode viewingScale(bool fillIPad) const;
  // The keyboard floats over the desktop instead of taking a band of the screen.
  [[nodiscard]] bool overlaysDesktop() const;

  // Keys are the field names; absent optionals are left out.
  [[nodiscard]] session::Json toJson() const;
  // Every non-optional key required with its exact type; nullopt otherwise. No range checks.
  [[nodiscard]] static std::optional<WorkspaceLayout> fromJson(const session::Json& value);
  [[nodiscard]] static std::optional<WorkspaceLayout> decode(std::string_view text);

  friend bool operator==(const WorkspaceLayout&, const WorkspaceLayout&) = default;
};

// Heights, in viewer points, of the keyboard deck's bands for one layout and deck size.
struct KeyboardDeckSizing {
  static constexpr double kHandleHeight = 12;
  static constexpr double kActionsHeight = 48;

  double minimumHeight = 0;  // the least height at which the deck still works
  double keys = 0;
  double trackpad = 0;                 // 0 without a trackpad band
  double actions = 0;                  // 0 or 48
  double padHandle = 0;                // 0 or 12
  bool appKeysBesideTrackpad = false;  // instead of in the action row

  [[nodiscard]] static bool fitsAppKeysBesideTrackpad(double width, bool landscape, bool roundButtons);
  [[nodiscard]] static KeyboardDeckSizing compute(const WorkspaceLayout& layout, double width, double height,
                                                  bool landscape, bool workspaceControls);

  friend bool operator==(const KeyboardDeckSizing&, const KeyboardDeckSizing&) = default;
};

}  // namespace varnex::viewer
