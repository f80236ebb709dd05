/*
 * Checks the host window's building blocks under a running Qt application. A HostCard lays out its
 * header and the given views with fixed insets and gaps, and draws a 22-point icon from a symbol
 * name. The symbol set renders every name the window uses in the asked colour. Sidebar entries are
 * checked one table row at a time to call only their own callback. The sidebar's fixed texts and
 * its single brand widget are found among its children.
 */
#include "app/host_card.h"
#include "app/host_sidebar.h"
#include "app/symbol_image.h"
#include "app/varnex_brand.h"
#include "app/varnex_theme.h"

#include "support/named_case.h"
#include "support/qt_application.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <ostream>

namespace varnex::app {
namespace {

// Counts pixels with any alpha above zero. An icon drawn with nothing yields 0 and a drawn symbol
// yields many. The pixmap is converted to a QImage so each pixel's alpha can be read.
int opaquePixels(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
  return count;
}

class HostCardTest : public ::testing::Test {
 protected:
  // Widgets need an application object, so one must exist before any test builds a widget.
  void SetUp() override { testing_support::qtApplication(); }
};

// With the card 600 wide, the label and the row must come out 556 wide, which is 44 less than the
// card, and start at x = kInset. The button keeps its size-hint width and the same left edge.
TEST_F(HostCardTest, LabelsAndRowsSpanTheInnerWidthWhileButtonsKeepTheirOwn) {
  auto* label = new QLabel(QStringLiteral("A note"));
  auto* row = new QWidget;
  new QHBoxLayout(row);
  auto* button = new QPushButton(QStringLiteral("Refresh"));
  HostCard card(QStringLiteral("Title"), QStringLiteral("folder"), {label, row, button});
  card.resize(600, 400);
  card.show();
  // Processing events lets the shown card run its layout, so the geometries read below are final.
  QApplication::processEvents();

  EXPECT_EQ(label->width(), card.width() - 44);
  EXPECT_EQ(row->width(), card.width() - 44);
  EXPECT_EQ(button->width(), button->sizeHint().width());
  EXPECT_EQ(label->x(), HostCard::kInset);
  EXPECT_EQ(button->x(), HostCard::kInset);
}

TEST_F(HostCardTest, HeaderIsFollowedBy19AndViewsAreSpacedBy13) {
  auto* first = new QLabel(QStringLiteral("first"));
  auto* second = new QPushButton(QStringLiteral("second"));
  auto* third = new QLabel(QStringLiteral("third"));
  HostCard card(QStringLiteral("Title"), QStringLiteral("folder"), {first, second, third});
  card.resize(500, 300);
  card.show();
  QApplication::processEvents();

  EXPECT_EQ(card.header()->y(), HostCard::kInset);
  // QRect::bottom() is top + height - 1, hence the extra - 1 to get the gap in pixels. A header
  // ending at y 40 and a view starting at y 60 gives 60 - 40 - 1 = 19.
  EXPECT_EQ(first->y() - card.header()->geometry().bottom() - 1, 19);
  EXPECT_EQ(second->y() - first->geometry().bottom() - 1, 13);
  EXPECT_EQ(third->y() - second->geometry().bottom() - 1, 13);
}

// An unknown symbol name still gets a 22×22 icon label, only fully transparent, and the card's
// title is unaffected.
TEST_F(HostCardTest, KnownSymbolDrawsAnIconAndUnknownOneAnEmpty22PointIcon) {
  HostCard known(QStringLiteral("Files, a little closer."), QStringLiteral("folder"), {});
  HostCard unknown(QStringLiteral("Still titled"), QStringLiteral("no.such.symbol"), {});
  for (HostCard* card : {&known, &unknown}) {
    EXPECT_EQ(card->iconLabel()->size(), QSize(22, 22));
  }
  // More than 20 opaque pixels stands for "something was drawn" without tying the test to the
  // exact glyph.
  EXPECT_GT(opaquePixels(known.iconLabel()->pixmap()), 20);
  EXPECT_EQ(opaquePixels(unknown.iconLabel()->pixmap()), 0);
  EXPECT_EQ(unknown.title(), QStringLiteral("Still titled"));
}

// Each name must exist and render at 32 px in the highlight colour. Pixels below alpha 250 are
// skipped because antialiased edges blend and need not match exactly. At least one nearly opaque
// pixel must be seen, so an empty image cannot pass.
TEST_F(HostCardTest, EverySymbolTheWindowNamesIsDrawnInTheAskedColour) {
  for (const char* name : {"desktopcomputer", "checkmark.shield", "slider.horizontal.3", "folder",
                           "person.crop.circle", "moon.stars", "display.2", "lock.shield", "v.circle.fill"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(hasSymbol(QString::fromLatin1(name)));
    const QImage image = symbolPixmap(QString::fromLatin1(name), VarnexTheme::highlight(), 32).toImage();
    bool sawOpaque = false;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() < 250) continue;
        sawOpaque = true;
        EXPECT_EQ(pixel.rgb(), VarnexTheme::highlight().rgb());
      }
    }
    EXPECT_TRUE(sawOpaque);
  }
}

// One table row: the printed test name, the entry's visible text, and the key in the call map that
// clicking it must increment.
struct EntryCase {
  const char* name;
  const char* text;
  const char* expected;
  // Makes gtest print a row by its name rather than as raw bytes.
  friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
};

const EntryCase kEntries[] = {{"Account", "Account", "account"},
                              {"TrustedDevices", "Trusted devices", "trusted"},
                              {"Availability", "Availability", "availability"},
                              {"ExtendedDisplay", "Extended Display", "extended"}};

class SidebarEntry : public ::testing::TestWithParam<EntryCase> {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
};

// All four callbacks write into one map, so comparing it with a single-entry map proves two
// things. The clicked entry called its own callback exactly once, and no other callback ran.
TEST_P(SidebarEntry, ClickCallsOnlyItsOwnCallback) {
  HostSidebar sidebar;
  std::map<std::string, int> calls;
  sidebar.openAccount = [&] { ++calls["account"]; };
  sidebar.openTrustedDevices = [&] { ++calls["trusted"]; };
  sidebar.openAvailability = [&] { ++calls["availability"]; };
  sidebar.openExtendedDisplay = [&] { ++calls["extended"]; };
  sidebar.resize(190, 800);
  sidebar.show();
  // The entry is looked up by its visible text; the test stops if none matches.
  QAbstractButton* entry = sidebar.entry(QString::fromUtf8(GetParam().text));
  ASSERT_NE(entry, nullptr);
  QTest::mouseClick(entry, Qt::LeftButton);
  EXPECT_EQ(calls, (std::map<std::string, int>{{GetParam().expected, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Table, SidebarEntry, ::testing::ValuesIn(kEntries), testing_support::NamedCase{});

// "This computer" appears as a label, yet entry() returns nullptr for it, so it cannot be clicked.
// Empty label texts are dropped before the expected texts are searched for.
TEST(Sidebar, ShowsItsTextsAndThisMacIsNotClickable) {
  testing_support::qtApplication();
  HostSidebar sidebar;
  EXPECT_EQ(sidebar.entry(QStringLiteral("This computer")), nullptr);
  QStringList texts;
  for (const QLabel* label : sidebar.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  for (const char* text : {"YOUR WORKSPACE", "This computer", "Always your call.", "PERSONAL WORKSPACE"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  const auto brands = sidebar.findChildren<VarnexBrand*>();
  // Exactly one brand widget exists, and it is named "Varnex" for accessibility tools.
  ASSERT_EQ(brands.size(), 1);
  EXPECT_EQ(brands.front()->accessibleName(), QStringLiteral("Varnex"));
}

}  // namespace
}  // namespace varnex::app
