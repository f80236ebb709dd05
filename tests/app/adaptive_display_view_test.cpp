// The adaptive display's settings window in each of its states: which controls are enabled, the texts
// shown, and a screenshot of each state in build/artifacts/screenshots/.
#include "app/adaptive_display_view.h"

#include "app/virtual_display_fakes.h"
#include "support/qt_application.h"
#include "support/screenshots.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace varnex::app {
namespace {

using testing_support::kScreenshots;

// Builds the adaptive display settings window on a real AdaptiveDisplaySettings model, a fake
// factory and a SteppedClock, then checks which controls each state enables and saves a screenshot
// of it. Window wires the model to a lookup that lists a made display that has not been taken
// down, at its made size, while listed is true. open builds a fresh view over that same model.
// Controls are found by their visible text, or by placeholder for the size fields, so the tests
// read the same labels a user sees; the create and remove button is found under either caption.
struct Window {
  QTemporaryDir folder;
  std::shared_ptr<QSettings> settings =
      std::make_shared<QSettings>(folder.filePath("settings.ini"), QSettings::IniFormat);
  testing_support::FakeVirtualDisplayFactory factory;
  testing_support::SteppedClock timers;
  bool listed = true;
  std::unique_ptr<AdaptiveDisplaySettings> model;
  std::unique_ptr<AdaptiveDisplayView> view;
  int closes = 0;

  explicit Window(bool supported = true) {
    testing_support::qtApplication();
    factory.isSupported = supported;
    model = std::make_unique<AdaptiveDisplaySettings>(
        settings, &factory, timers, [this](std::uint32_t id) -> std::optional<ListedDisplay> {
          // A display is listed only while listed is true, the factory has an entry for it, and it
          // has not been taken down.
          if (!listed || !factory.invalidated.contains(id) || factory.invalidated[id]) return std::nullopt;
          const auto& size = factory.made[id - 40];
          return ListedDisplay{id, "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f", "DUMMY1", size.first, size.second};
        });
    open();
  }
  void open() {
    // The old view is destroyed before the new one is built, so at most one view sits on the model
    // at a time.
    view.reset();
    view = std::make_unique<AdaptiveDisplayView>(*model, [this] { ++closes; });
    view->show();
  }
  template <class T>
  T* find(const QString& text) const {
    for (auto* w : view->findChildren<T*>()) {
      // Size fields are matched by placeholder because their text is the typed number; other
      // widgets are matched by their text. The first match wins, and null comes back when none
      // matches.
      if constexpr (std::is_same_v<T, QLineEdit>) {
        if (w->placeholderText() == text) return w;
      } else {
        if (w->text() == text) return w;
      }
    }
    return nullptr;
  }
  QPushButton* action() const {
    auto* b = find<QPushButton>(QStringLiteral("Create adaptive display"));
    // The single action button changes its caption with the model's state, so both captions are
    // tried.
    return b != nullptr ? b : find<QPushButton>(QStringLiteral("Remove adaptive display"));
  }
  QCheckBox* toggle(const char* text) const { return find<QCheckBox>(QString::fromUtf8(text)); }
  QComboBox* shape() const { return view->findChild<QComboBox*>(); }
  bool warningShown() const {
    // The warning label exists in every state but is hidden while the size is valid, so visibility
    // is what counts.
    auto* w = find<QLabel>(
        QStringLiteral("Each side must be 320–1920 pixels, with at most 2 million pixels total."));
    return w != nullptr && w->isVisible();
  }
  void screenshot(const char* name) const {
    // mkpath creates the screenshot folder when it is absent, so saving does not fail on a fresh
    // build tree.
    QDir().mkpath(kScreenshots);
    EXPECT_TRUE(view->grab().save(kScreenshots + QStringLiteral("/adaptive-display-%1.png").arg(name)));
  }
};

constexpr char kDeviceFit[] = "Allow approved devices to create a fitted display";
constexpr char kExtension[] = "Allow Extended Display preview";
constexpr char kHighRefresh[] = "Allow 120 Hz display preview";

TEST(AdaptiveDisplayView, IdleWithAValidSizeOffersCreation) {
  Window w;
  // A new window starts on the laptop shape at 1600 × 700.
  EXPECT_EQ(w.view->width(), 1600);
  EXPECT_EQ(w.view->height(), 700);
  EXPECT_EQ(w.shape()->currentData().toString(), "laptop");
  EXPECT_TRUE(w.toggle(kDeviceFit)->isEnabled());
  EXPECT_TRUE(w.toggle(kHighRefresh)->isEnabled());
  EXPECT_TRUE(w.action()->isEnabled());
  EXPECT_FALSE(w.warningShown());
  w.screenshot("idle");
}

TEST(AdaptiveDisplayView, ShapesAndTypedSizes) {
  Window w;
  w.shape()->setCurrentIndex(w.shape()->findData(QStringLiteral("portrait")));
  EXPECT_EQ(w.view->width(), 900);
  EXPECT_EQ(w.view->height(), 1600);
  w.shape()->setCurrentIndex(w.shape()->findData(QStringLiteral("custom")));
  // Switching to custom keeps the previous shape's 900 width instead of resetting it.
  EXPECT_EQ(w.view->width(), 900);
  auto* width = w.find<QLineEdit>(QStringLiteral("Width"));
  auto* height = w.find<QLineEdit>(QStringLiteral("Height"));
  width->clear();
  QTest::keyClicks(width, QStringLiteral("1920"));
  height->clear();
  // 1920 × 1041 is 1,998,720 pixels, under two million, and typing keeps the shape on custom.
  QTest::keyClicks(height, QStringLiteral("1041"));
  EXPECT_EQ(w.shape()->currentData().toString(), "custom");
  EXPECT_TRUE(w.view->isValidSize());
  EXPECT_TRUE(w.action()->isEnabled());
  // Backspace drops the last digit and 2 makes 1042; 1920 × 1042 is 2,000,640 pixels, over the
  // cap, so the warning shows and creation is disabled.
  QTest::keyClick(height, Qt::Key_Backspace);
  QTest::keyClicks(height, QStringLiteral("2"));  // 1920 x 1042: over two million
  EXPECT_FALSE(w.view->isValidSize());
  EXPECT_TRUE(w.warningShown());
  EXPECT_FALSE(w.action()->isEnabled());
  w.screenshot("invalid-size");
}

TEST(AdaptiveDisplayView, BusyThenActiveThenReopened) {
  Window w;
  w.listed = false;
  // With listing off, the first look finds nothing, so the click leaves the model busy; the
  // toggles, shape and action lock while the progress bar shows.
  w.action()->click();
  ASSERT_TRUE(w.model->busy());
  EXPECT_FALSE(w.toggle(kDeviceFit)->isEnabled());
  EXPECT_FALSE(w.action()->isEnabled());
  EXPECT_TRUE(w.view->findChild<QProgressBar*>()->isVisible());
  EXPECT_FALSE(w.shape()->isEnabled());
  w.screenshot("creating");

  w.listed = true;
  // 0.15 s covers the next look, which now finds display 40 at 1600 × 700.
  w.timers.advance(0.15);
  ASSERT_TRUE(w.model->active());
  EXPECT_EQ(w.action()->text(), "Remove adaptive display");
  EXPECT_TRUE(w.action()->isEnabled());
  // While a display is active, the 120 Hz toggle and the size controls are locked, but the
  // extension toggle stays enabled.
  EXPECT_FALSE(w.toggle(kHighRefresh)->isEnabled());
  EXPECT_TRUE(w.toggle(kExtension)->isEnabled());
  EXPECT_FALSE(w.shape()->isEnabled());
  EXPECT_FALSE(w.find<QLineEdit>(QStringLiteral("Width"))->isEnabled());
  EXPECT_NE(w.find<QLabel>(QStringLiteral("Ready · 1600 × 700 workspace. Reconnect and approve this display "
                                          "before sharing.")),
            nullptr);
  w.screenshot("active");

  w.action()->click();
  EXPECT_FALSE(w.model->active());
  EXPECT_TRUE(w.factory.invalidated[40]);
  // Landscape is picked on the old view, yet the reopened view starts on laptop at 1600 × 700, so
  // a new view does not carry over the shape from the one before.
  w.shape()->setCurrentIndex(w.shape()->findData(QStringLiteral("landscape")));
  w.open();
  EXPECT_EQ(w.view->width(), 1600);
  EXPECT_EQ(w.view->height(), 700);
  EXPECT_EQ(w.shape()->currentData().toString(), "laptop");
  w.find<QPushButton>(QStringLiteral("Done"))->click();
  EXPECT_EQ(w.closes, 1);
}

TEST(AdaptiveDisplayView, UnsupportedKeepsSizesButNotCreation) {
  Window w(false);
  // Without support, the toggles and the action are disabled while shape and size stay editable,
  // and a note that the system cannot add displays is shown.
  EXPECT_FALSE(w.toggle(kDeviceFit)->isEnabled());
  EXPECT_FALSE(w.toggle(kHighRefresh)->isEnabled());
  EXPECT_TRUE(w.shape()->isEnabled());
  EXPECT_TRUE(w.find<QLineEdit>(QStringLiteral("Width"))->isEnabled());
  EXPECT_FALSE(w.action()->isEnabled());
  bool warned = false;
  for (auto* l : w.view->findChildren<QLabel*>())
    warned = warned || (l->text().contains("cannot add displays") && l->isVisible());
  EXPECT_TRUE(warned);
  w.screenshot("unsupported");
}

}  // namespace
}  // namespace varnex::app
