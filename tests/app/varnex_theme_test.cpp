/*
 * Checks the theme's fixed colours and accents against literal tables: the RGB components and
 * opacity of each palette colour, the controller's alias names, the diagonal gradient, and each
 * accent's raw value, title, parsing and two tones. It also checks accent order, exact-match
 * parsing, blue as the default, and dimmer disabled text. Table rows feed parameterised suites:
 * NamedCase names each instance, and PrintTo makes failure output show only the row's name.
 */
#include "app/varnex_theme.h"

#include "support/named_case.h"

#include <gtest/gtest.h>
#include <QPalette>

#include <cmath>
#include <ostream>

namespace varnex::app {
namespace {

// One row of kPalette: a pointer to a theme colour getter, the expected 0–255 components, and an
// alpha fraction.
struct PaletteCase {
  const char* name;
  QColor (*colour)();
  int red, green, blue;
  double opacity;
  friend void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }
};

// Only border is translucent, and its 0.23 is compared within 0.002 so the rounding of the stored
// alpha still passes; every other row must be fully opaque.
const PaletteCase kPalette[] = {
    {"background", &VarnexTheme::background, 4, 9, 24, 1},
    {"surface", &VarnexTheme::surface, 9, 19, 39, 1},
    {"raised", &VarnexTheme::raised, 15, 31, 58, 1},
    {"blue", &VarnexTheme::blue, 18, 99, 255, 1},
    {"highlight", &VarnexTheme::highlight, 114, 173, 255, 1},
    {"text", &VarnexTheme::text, 240, 245, 255, 1},
    {"secondary", &VarnexTheme::secondary, 157, 174, 201, 1},
    {"border", &VarnexTheme::border, 74, 119, 188, 0.23},
};

class Palette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(Palette, HasItsComponentsAndOpacity) {
  const PaletteCase& c = GetParam();
  const QColor colour = c.colour();
  // Requiring the Rgb spec means the getter builds the colour from RGB values, so the integer
  // components below are the ones it was given rather than conversions.
  EXPECT_EQ(colour.spec(), QColor::Rgb);
  EXPECT_EQ(colour.red(), c.red);
  EXPECT_EQ(colour.green(), c.green);
  EXPECT_EQ(colour.blue(), c.blue);
  EXPECT_NEAR(colour.alphaF(), c.opacity, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Table, Palette, ::testing::ValuesIn(kPalette), testing_support::NamedCase{});

TEST(Palette, ControllerNamesAreThePaletteColours) {
  EXPECT_EQ(VarnexTheme::ink(), VarnexTheme::background());
  EXPECT_EQ(VarnexTheme::panel(), VarnexTheme::surface());
  EXPECT_EQ(VarnexTheme::sky(), VarnexTheme::highlight());
  EXPECT_EQ(VarnexTheme::secondaryText(), VarnexTheme::secondary());
}

TEST(Palette, GradientRunsFromHighlightAtTopLeadingToBlueAtBottomTrailing) {
  // The rectangle starts at (10,20) and is 100×50, so the final stop is its bottom-right corner,
  // (10+100, 20+50) = (110,70), which makes the gradient diagonal.
  const QLinearGradient g = VarnexTheme::gradient(QRectF(10, 20, 100, 50));
  EXPECT_EQ(g.start(), QPointF(10, 20));
  EXPECT_EQ(g.finalStop(), QPointF(110, 70));
  ASSERT_EQ(g.stops().size(), 2);
  EXPECT_EQ(g.stops()[0], qMakePair(0.0, VarnexTheme::highlight()));
  EXPECT_EQ(g.stops()[1], qMakePair(1.0, VarnexTheme::blue()));
}

struct AccentCase {
  const char* name;
  VarnexAccent accent;
  const char* title;
  double light[3];
  double strong[3];
  friend void PrintTo(const AccentCase& c, std::ostream* os) { *os << c.name; }
};

// The blue row is written as n/255 to match the palette integers above, for example 114/255 for
// highlight's red; the other rows use two-decimal fractions.
const AccentCase kAccents[] = {
    {"blue", VarnexAccent::blue, "Blue", {114 / 255.0, 173 / 255.0, 1.0}, {18 / 255.0, 99 / 255.0, 1.0}},
    {"aqua", VarnexAccent::aqua, "Aqua", {0.39, 0.89, 0.89}, {0.08, 0.39, 0.43}},
    {"green", VarnexAccent::green, "Green", {0.57, 0.86, 0.59}, {0.18, 0.40, 0.25}},
    {"violet", VarnexAccent::violet, "Violet", {0.76, 0.69, 1.00}, {0.36, 0.26, 0.63}},
    {"rose", VarnexAccent::rose, "Rose", {1.00, 0.65, 0.77}, {0.54, 0.23, 0.37}},
    {"amber", VarnexAccent::amber, "Amber", {1.00, 0.78, 0.46}, {0.45, 0.31, 0.15}},
};

class Accent : public ::testing::TestWithParam<AccentCase> {};

void expectFractions(const QColor& colour, const double (&expected)[3]) {
  // QColor keeps 16 bits a channel, so fractions come back within 1/65535.
  EXPECT_NEAR(colour.redF(), expected[0], 1e-4);
  EXPECT_NEAR(colour.greenF(), expected[1], 1e-4);
  EXPECT_NEAR(colour.blueF(), expected[2], 1e-4);
  // Alpha is compared exactly because every accent tone is expected to be fully opaque.
  EXPECT_EQ(colour.alphaF(), 1.0f);
}

TEST_P(Accent, HasItsTitleRawValueAndTones) {
  const AccentCase& c = GetParam();
  EXPECT_EQ(rawValue(c.accent), c.name);
  EXPECT_EQ(accentTitle(c.accent), QString::fromLatin1(c.title));
  EXPECT_EQ(accentFromRawValue(c.name), c.accent);
  expectFractions(accentColor(c.accent), c.light);
  expectFractions(accentStrong(c.accent), c.strong);
}

INSTANTIATE_TEST_SUITE_P(Table, Accent, ::testing::ValuesIn(kAccents), testing_support::NamedCase{});

TEST(Accent, AllAccentsComeInDeclarationOrder) {
  // kAccents doubles as the expected declaration order, so a new accent needs a row at the same
  // position in this table.
  ASSERT_EQ(kAllAccents.size(), std::size(kAccents));
  for (std::size_t i = 0; i < kAllAccents.size(); ++i) EXPECT_EQ(kAllAccents[i], kAccents[i].accent) << i;
}

TEST(Accent, RawValueMatchesExactly) {
  EXPECT_EQ(accentFromRawValue("amber"), VarnexAccent::amber);
  // Parsing does no trimming and no case folding, so only the exact lower-case raw value maps back
  // to an accent.
  for (const char* refused : {"Amber", "", "amber ", "AMBER", "teal"}) {
    EXPECT_EQ(accentFromRawValue(refused), std::nullopt) << '"' << refused << '"';
  }
}

TEST(Accent, BlueTonesAreTheThemeColoursAndBlueIsTheDefault) {
  EXPECT_EQ(accentColor(VarnexAccent::blue), VarnexTheme::highlight());
  EXPECT_EQ(accentStrong(VarnexAccent::blue), VarnexTheme::blue());
  EXPECT_EQ(kDefaultAccent, VarnexAccent::blue);
}

TEST(ControlPalette, DisabledControlsAreDimmerThanEnabledOnes) {
  // The test starts from a default QPalette and compares three text roles, each of whose Disabled
  // colour must be both different from and darker than its Active colour.
  const QPalette p = VarnexTheme::controlPalette(QPalette());
  for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    const QColor enabled = p.color(QPalette::Active, role);
    const QColor disabled = p.color(QPalette::Disabled, role);
    EXPECT_NE(disabled, enabled) << role;
    EXPECT_LT(disabled.lightness(), enabled.lightness()) << role;
  }
}

}  // namespace
}  // namespace varnex::app
