#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace varnex::app {

// The brand palette every window of the host paints with: a dark ink background, card surfaces and a
// blue accent. Plain constants; safe to read from any thread.
struct VarnexTheme {
  static QColor background();  // screen and window backgrounds
  static QColor surface();     // card, hero and list-row fills
  static QColor raised();      // bezel of the main window's ordinary buttons
  static QColor blue();        // strong tone of the blue accent
  static QColor highlight();  // light tone of the blue accent: card icons, current sidebar entry, button text
  static QColor text();       // primary text
  static QColor secondary();  // secondary text and captions
  static QColor border();     // card borders and the sidebar's edge line, at opacity 0.23

  // The names the controller paints its own widgets with; each is one of the colours above.
  static QColor ink() { return background(); }
  static QColor panel() { return surface(); }
  static QColor sky() { return highlight(); }
  static QColor secondaryText() { return secondary(); }

  // highlight → blue, from the top-leading to the bottom-trailing corner of the given rectangle.
  static QLinearGradient gradient(const QRectF& rect);

  // The Fusion palette of a dark application in these colours.
  static QPalette applicationPalette();
  // Scroll bars, menus and the menu bar in these colours (the rest follows the palette).
  static QString applicationStyleSheet();
  // For check boxes and pop-ups: Fusion draws their outline from the window colour, which on the ink
  // background would be invisible.
  static QPalette controlPalette(const QPalette& base);
};

// The six accents of the brand. Declaration order is the order of allAccents().
enum class VarnexAccent { blue, aqua, green, violet, rose, amber };

inline constexpr std::array<VarnexAccent, 6> kAllAccents{VarnexAccent::blue,  VarnexAccent::aqua,
                                                         VarnexAccent::green, VarnexAccent::violet,
                                                         VarnexAccent::rose,  VarnexAccent::amber};

// No window of the program sets another accent, so every branded view shows this one.
inline constexpr VarnexAccent kDefaultAccent = VarnexAccent::blue;

[[nodiscard]] std::string_view rawValue(VarnexAccent accent);
[[nodiscard]] std::optional<VarnexAccent> accentFromRawValue(std::string_view raw);  // exact, case-sensitive
[[nodiscard]] QString accentTitle(VarnexAccent accent);                              // "Blue", "Aqua", ...
[[nodiscard]] QColor accentColor(VarnexAccent accent);                               // light tone
[[nodiscard]] QColor accentStrong(VarnexAccent accent);                              // strong tone

// A font of the given pixel size and weight. Sizes are in device-independent pixels, the unit of the
// window's layout, so text keeps its proportion to the cards whatever the screen's dots per inch.
[[nodiscard]] QFont themeFont(int pixelSize, QFont::Weight weight = QFont::Normal);
[[nodiscard]] QFont monospacedThemeFont(int pixelSize);

// Pixel sizes behind the text styles the views name.
inline constexpr int kLargeTitleSize = 32;
inline constexpr int kTitle2Size = 19;
inline constexpr int kSubheadlineSize = 13;
inline constexpr int kCaption2Size = 10;

}  // namespace varnex::app
