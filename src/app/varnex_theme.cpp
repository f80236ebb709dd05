/*
 * Defines the app's dark colour scheme and the values derived from it: named theme colours, a
 * palette and style sheet for the whole application, and a palette for controls. It also covers
 * the six accents with their names, titles and light and strong tones, plus fonts built from the
 * system fonts. Each call builds a fresh value and nothing is cached.
 */
#include "app/varnex_theme.h"

#include <QFontDatabase>

namespace varnex::app {
namespace {

QColor rgb(int r, int g, int b) { return QColor::fromRgb(r, g, b); }
// Channels are fractions of full intensity, so 0.39 is about 99 of 255.
QColor fractions(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

}  // namespace

QColor VarnexTheme::background() { return rgb(4, 9, 24); }
QColor VarnexTheme::surface() { return rgb(9, 19, 39); }
QColor VarnexTheme::raised() { return rgb(15, 31, 58); }
QColor VarnexTheme::blue() { return rgb(18, 99, 255); }
QColor VarnexTheme::highlight() { return rgb(114, 173, 255); }
QColor VarnexTheme::text() { return rgb(240, 245, 255); }
QColor VarnexTheme::secondary() { return rgb(157, 174, 201); }
QColor VarnexTheme::border() {
  QColor c = rgb(74, 119, 188);
  // The border is the blue-grey at 23% opacity, so it reads as a faint line over any surface.
  c.setAlphaF(0.23f);
  return c;
}

QLinearGradient VarnexTheme::gradient(const QRectF& rect) {
  // The gradient runs diagonally, from the light highlight at the top-left to strong blue at the
  // bottom-right of the given rectangle.
  QLinearGradient g(rect.topLeft(), rect.bottomRight());
  g.setColorAt(0, highlight());
  g.setColorAt(1, blue());
  return g;
}

QPalette VarnexTheme::applicationPalette() {
  QPalette p;
  p.setColor(QPalette::Window, background());
  p.setColor(QPalette::WindowText, text());
  p.setColor(QPalette::Base, surface());
  p.setColor(QPalette::AlternateBase, raised());
  p.setColor(QPalette::Text, text());
  p.setColor(QPalette::Button, raised());
  p.setColor(QPalette::ButtonText, highlight());
  p.setColor(QPalette::Highlight, blue());
  p.setColor(QPalette::HighlightedText, rgb(255, 255, 255));
  p.setColor(QPalette::ToolTipBase, raised());
  p.setColor(QPalette::ToolTipText, text());
  p.setColor(QPalette::PlaceholderText, secondary());
  p.setColor(QPalette::Link, highlight());
  p.setColor(QPalette::Light, raised().lighter(140));
  p.setColor(QPalette::Midlight, raised().lighter(120));
  p.setColor(QPalette::Mid, surface());
  p.setColor(QPalette::Dark, background());
  p.setColor(QPalette::Shadow, rgb(0, 0, 0));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // A role set without a group applies to every state, so disabled text is overridden
    // afterwards, using secondary darkened by a factor of 1.5.
    p.setColor(QPalette::Disabled, role, secondary().darker(150));
  }
  p.setColor(QPalette::Disabled, QPalette::Button, surface());
  return p;
}

QString VarnexTheme::applicationStyleSheet() {
  // A stronger alpha than border(), used for menu borders and separators.
  const QString border = QStringLiteral("rgba(74, 119, 188, 0.45)");
  // QString::arg with several strings replaces %1 to %9 in order, so the numbering in this sheet
  // must match the argument list; several placeholders, such as %1 and %5, appear more than once.
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
             "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 40px; }"
             "QScrollBar::handle:vertical:hover { background: %2; }"
             "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"
             "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 40px; }"
             "QMenu { background: %3; color: %4; border: 1px solid %5; padding: 4px; }"
             "QMenu::item { padding: 5px 22px 5px 14px; border-radius: 5px; }"
             "QMenu::item:selected { background: %6; color: white; }"
             "QMenu::item:disabled { color: %7; }"
             "QMenu::separator { height: 1px; background: %5; margin: 4px 8px; }"
             "QMenuBar { background: %8; color: %7; }"
             "QMenuBar::item { padding: 3px 10px; background: transparent; }"
             "QMenuBar::item:selected { background: %9; color: %4; }")
      .arg(raised().lighter(170).name(), highlight().darker(130).name(), surface().name(), text().name(),
           border, blue().name(), secondary().name(), background().name(), raised().name());
}

QPalette VarnexTheme::controlPalette(const QPalette& base) {
  QPalette p = base;
  p.setColor(QPalette::Window, secondary());
  p.setColor(QPalette::Base, raised());
  p.setColor(QPalette::Button, raised());
  p.setColor(QPalette::Text, highlight());
  p.setColor(QPalette::WindowText, text());
  p.setColor(QPalette::ButtonText, text());
  // Setting a role sets it for every state; a disabled control must look disabled, so its text and
  // mark are dimmed to the muted secondary text.
  const QColor dimmed = secondaryText().darker(160);
  for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dimmed);
  return p;
}

std::string_view rawValue(VarnexAccent accent) {
  switch (accent) {
    case VarnexAccent::blue:
      return "blue";
    case VarnexAccent::aqua:
      return "aqua";
    case VarnexAccent::green:
      return "green";
    case VarnexAccent::violet:
      return "violet";
    case VarnexAccent::rose:
      return "rose";
    case VarnexAccent::amber:
      return "amber";
  }
  // The switch covers every enumerator; this return serves only a value outside them, which maps
  // to blue.
  return "blue";
}

std::optional<VarnexAccent> accentFromRawValue(std::string_view raw) {
  // Matching is exact and case-sensitive: "aqua" gives aqua, while "Aqua" gives nothing.
  for (const VarnexAccent accent : kAllAccents) {
    if (rawValue(accent) == raw) return accent;
  }
  return std::nullopt;
}

QString accentTitle(VarnexAccent accent) {
  QString title = QString::fromLatin1(rawValue(accent).data(), qsizetype(rawValue(accent).size()));
  // Raw names are never empty, so the first character exists; "violet" becomes "Violet".
  title[0] = title[0].toUpper();
  return title;
}

// The light tone of each accent; accentStrong gives the dark tone, and the pair form the two ends
// of accent gradients and glows.
QColor accentColor(VarnexAccent accent) {
  switch (accent) {
    case VarnexAccent::blue:
      return VarnexTheme::highlight();
    case VarnexAccent::aqua:
      return fractions(0.39, 0.89, 0.89);
    case VarnexAccent::green:
      return fractions(0.57, 0.86, 0.59);
    case VarnexAccent::violet:
      return fractions(0.76, 0.69, 1.00);
    case VarnexAccent::rose:
      return fractions(1.00, 0.65, 0.77);
    case VarnexAccent::amber:
      return fractions(1.00, 0.78, 0.46);
  }
  return VarnexTheme::highlight();
}

QColor accentStrong(VarnexAccent accent) {
  switch (accent) {
    case VarnexAccent::blue:
      return VarnexTheme::blue();
    case VarnexAccent::aqua:
      return fractions(0.08, 0.39, 0.43);
    case VarnexAccent::green:
      return fractions(0.18, 0.40, 0.25);
    case VarnexAccent::violet:
      return fractions(0.36, 0.26, 0.63);
    case VarnexAccent::rose:
      return fractions(0.54, 0.23, 0.37);
    case VarnexAccent::amber:
      return fractions(0.45, 0.31, 0.15);
  }
  return VarnexTheme::blue();
}

QFont themeFont(int pixelSize, QFont::Weight weight) {
  // Starts from the system's general font so the theme follows the desktop's family, then fixes a
  // pixel size so sizes do not change with point-size settings.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QFont monospacedThemeFont(int pixelSize) {
  // The system's fixed-width font at the given pixel size, keeping its default weight.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace varnex::app
