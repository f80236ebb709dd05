/*
 * Keeps the stored text and display titles of the workspace preset and display density enums, the
 * starting values and range rules of a workspace layout, its JSON form, and the keyboard deck's
 * band heights. Text turns back into an enum by scanning the enum's array for a matching rawValue,
 * so one switch serves both directions. Decoding reads every key before checking the reader and
 * fills the layout only on success. compute first sets the fixed action and handle bands, then
 * splits what remains between trackpad and keys so the keys keep their least height.
 */
#include "viewer/workspace_layout.h"

#include <algorithm>
#include <cmath>

namespace varnex::viewer {
namespace {

// Bounds are inclusive, and any non-finite value is out of range.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

std::string_view rawValue(WorkspacePreset preset) {
  switch (preset) {
    case WorkspacePreset::compact:
      return "compact";
    case WorkspacePreset::fullScreen:
      return "fullScreen";
    case WorkspacePreset::laptop:
      return "laptop";
    case WorkspacePreset::floating:
      return "floating";
    case WorkspacePreset::thumb:
      return "thumb";
  }
  // Reached only for a value outside the enumerators; it gives fullScreen's text.
  return "fullScreen";
}

std::optional<WorkspacePreset> workspacePreset(std::string_view raw) {
  // Exact, case-sensitive match against each preset's rawValue, so unknown text gives nullopt.
  for (const auto preset : kWorkspacePresets)
    if (rawValue(preset) == raw) return preset;
  return std::nullopt;
}

std::string_view title(WorkspacePreset preset) {
  switch (preset) {
    case WorkspacePreset::compact:
      return "Compact";
    case WorkspacePreset::fullScreen:
      return "Full Screen";
    case WorkspacePreset::laptop:
      return "Laptop";
    case WorkspacePreset::floating:
      return "Floating";
    case WorkspacePreset::thumb:
      return "Thumb";
  }
  return "";
}

std::string_view rawValue(AdaptiveDisplayDensity density) {
  switch (density) {
    case AdaptiveDisplayDensity::largerText:
      return "largerText";
    case AdaptiveDisplayDensity::standard:
      return "standard";
    case AdaptiveDisplayDensity::moreSpace:
      return "moreSpace";
  }
  return "standard";
}

std::optional<AdaptiveDisplayDensity> adaptiveDisplayDensity(std::string_view raw) {
  for (const auto density : kAdaptiveDisplayDensities)
    if (rawValue(density) == raw) return density;
  return std::nullopt;
}

std::string_view title(AdaptiveDisplayDensity density) {
  switch (density) {
    case AdaptiveDisplayDensity::largerText:
      return "Larger Text";
    case AdaptiveDisplayDensity::standard:
      return "Default";
    case AdaptiveDisplayDensity::moreSpace:
      return "More Space";
  }
  return "";
}

// Starts from the member defaults, which compact keeps unchanged, and overrides only the fields in
// which each preset differs.
WorkspaceLayout::WorkspaceLayout(WorkspacePreset start) : preset(start) {
  switch (start) {
    case WorkspacePreset::compact:
      break;
    case WorkspacePreset::fullScreen:
      toolbar = false;
      floatingY = 1.0;
      break;
    case WorkspacePreset::laptop:
      height = 0.5;
      trackpadStyle = "dedicated";
      functionRow = shortcuts = roundButtons = true;
      break;
    case WorkspacePreset::floating:
      height = 0.4;
      break;
    case WorkspacePreset::thumb:
      height = 0.32;
      split = true;
      break;
  }
}

bool WorkspaceLayout::valid() const {
  // An absent trackpad fraction passes its check.
  return within(height, 0.22, 0.65) && (trackpadStyle == "space" || trackpadStyle == "dedicated") &&
         (trackpadPosition == "above" || trackpadPosition == "below") && within(floatingWidth, 0.55, 1) &&
         within(floatingX, 0, 1) && within(floatingY, 0, 1) &&
         (!trackpadFraction || within(*trackpadFraction, 0.12, 0.55)) &&
         (!standaloneTrackpadFraction || within(*standaloneTrackpadFraction, 0.12, 0.5));
}

DesktopScaleMode WorkspaceLayout::viewingScale(bool fillIPad) const {
  // Only an explicit true in scaleChosen keeps fit; absent or false both allow fill, and modes
  // other than fit are returned as they are.
  if (fillIPad && scale == DesktopScaleMode::fit && scaleChosen != true) return DesktopScaleMode::fill;
  return scale;
}

bool WorkspaceLayout::overlaysDesktop() const {
  return preset == WorkspacePreset::floating || preset == WorkspacePreset::thumb;
}

session::Json WorkspaceLayout::toJson() const {
  session::Json j{{"preset", rawValue(preset)},
                  {"height", height},
                  {"scale", rawValue(scale)},
                  {"trackpadStyle", trackpadStyle},
                  {"trackpadPosition", trackpadPosition},
                  {"split", split},
                  {"functionRow", functionRow},
                  {"shortcuts", shortcuts},
                  {"roundButtons", roundButtons},
                  {"toolbar", toolbar},
                  {"floatingWidth", floatingWidth},
                  {"floatingX", floatingX},
                  {"floatingY", floatingY}};
  // Optionals are written only when present, so fromJson reads them back as absent and the round
  // trip compares equal.
  if (scaleChosen) j["scaleChosen"] = *scaleChosen;
  if (trackpadFraction) j["trackpadFraction"] = *trackpadFraction;
  if (standaloneTrackpadFraction) j["standaloneTrackpadFraction"] = *standaloneTrackpadFraction;
  if (edgeActions) j["edgeActions"] = *edgeActions;
  return j;
}

std::optional<WorkspaceLayout> WorkspaceLayout::fromJson(const session::Json& value) {
  session::JsonReader r(value);
  WorkspaceLayout layout;
  // Every field is read before any result is checked; the reader's ok() at the end decides for all
  // of them.
  const auto presetText = r.requiredString("preset");
  const auto scaleText = r.requiredString("scale");
  const auto presetValue = presetText ? workspacePreset(*presetText) : std::nullopt;
  const auto scaleValue = scaleText ? desktopScaleMode(*scaleText) : std::nullopt;
  // Text that names no preset or scale fails the whole decode, even though the string itself was
  // read.
  r.require(presetValue.has_value() && scaleValue.has_value());
  const auto heightValue = r.requiredDouble("height");
  const auto style = r.requiredString("trackpadStyle");
  const auto position = r.requiredString("trackpadPosition");
  const auto splitValue = r.requiredBool("split");
  const auto functionRowValue = r.requiredBool("functionRow");
  const auto shortcutsValue = r.requiredBool("shortcuts");
  const auto roundValue = r.requiredBool("roundButtons");
  const auto toolbarValue = r.requiredBool("toolbar");
  const auto widthValue = r.requiredDouble("floatingWidth");
  const auto xValue = r.requiredDouble("floatingX");
  const auto yValue = r.requiredDouble("floatingY");
  layout.scaleChosen = r.optionalBool("scaleChosen");
  layout.trackpadFraction = r.optionalDouble("trackpadFraction");
  layout.standaloneTrackpadFraction = r.optionalDouble("standaloneTrackpadFraction");
  layout.edgeActions = r.optionalBool("edgeActions");
  if (!r.ok()) return std::nullopt;
  // Assignment happens only after ok(), so a failed decode never yields a half-filled layout; no
  // range rule is applied here, valid() checks those.
  layout.preset = *presetValue;
  layout.scale = *scaleValue;
  layout.height = *heightValue;
  layout.trackpadStyle = *style;
  layout.trackpadPosition = *position;
  layout.split = *splitValue;
  layout.functionRow = *functionRowValue;
  layout.shortcuts = *shortcutsValue;
  layout.roundButtons = *roundValue;
  layout.toolbar = *toolbarValue;
  layout.floatingWidth = *widthValue;
  layout.floatingX = *xValue;
  layout.floatingY = *yValue;
  return layout;
}

std::optional<WorkspaceLayout> WorkspaceLayout::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

bool KeyboardDeckSizing::fitsAppKeysBesideTrackpad(double width, bool landscape, bool roundButtons) {
  // Width 600 in landscape fits without round buttons (580) but not with them (680).
  return landscape && width >= (roundButtons ? 680 : 580);
}

KeyboardDeckSizing KeyboardDeckSizing::compute(const WorkspaceLayout& layout, double width, double height,
                                               bool landscape, bool workspaceControls) {
  KeyboardDeckSizing deck;
  // A split keyboard in landscape leaves no band for the trackpad.
  const bool hasTrackpad = layout.trackpadStyle == "dedicated" && !(layout.split && landscape);
  if (!hasTrackpad) {
    // Without a trackpad band, the action row appears for workspace controls or round buttons.
    deck.actions = workspaceControls || layout.roundButtons ? kActionsHeight : 0;
  } else {
    deck.padHandle = kHandleHeight;
    if (workspaceControls && landscape) {
      deck.appKeysBesideTrackpad = fitsAppKeysBesideTrackpad(width, true, layout.roundButtons);
      // A deck wide enough moves the app keys beside the trackpad and drops the action row.
      deck.actions = deck.appKeysBesideTrackpad ? 0 : kActionsHeight;
    } else if (workspaceControls) {
      deck.actions = kActionsHeight;
    } else {
      deck.actions = !landscape && layout.roundButtons ? kActionsHeight : 0;
    }
  }

  const double rows = layout.functionRow ? 6 : 5;
  const double gap = width < 500 ? 3 : 5;
  // Least key height: 5 rows at width 600 give 4 × 5 + 100 + 14 = 134.
  const double keysMin = (rows - 1) * gap + 20 * rows + 14;
  const double fixed = deck.actions + deck.padHandle;
  const double available = std::max(height - fixed, 0.0);
  if (hasTrackpad) {
    const double trackpadMin = layout.roundButtons && landscape ? 100 : 60;
    // The share is of the whole deck, then gives way so the keys keep their least height.
    const double share = height * layout.trackpadFraction.value_or(0.28);
    // Example: a deck 400 high and 600 wide in portrait, with a dedicated trackpad and no
    // controls, round buttons or function row: fixed 12, available 388, share 112, trackpad
    // min(112, 254) = 112, keys 276. When available is under keysMin, the trackpad gets 0.
    deck.trackpad = std::min(std::max(share, trackpadMin), std::max(available - keysMin, 0.0));
    deck.keys = std::max(available - deck.trackpad, 0.0);
    // Uses the least trackpad height, not the one chosen.
    deck.minimumHeight = keysMin + trackpadMin + fixed;
  } else {
    deck.keys = available;
    deck.minimumHeight = keysMin + fixed;
  }
  return deck;
}

}  // namespace varnex::viewer
