// The adaptive display's settings model on a fake virtual-display factory, a display list the test
// controls and a stepped clock.
#include "app/adaptive_display_settings.h"

#include "app/virtual_display_fakes.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>
#include <QSettings>
#include <QTemporaryDir>

#include <map>

namespace varnex::app {
namespace {

using testing_support::FakeVirtualDisplayFactory;

// Tests AdaptiveDisplaySettings against a fake virtual-display factory, an INI settings file in a
// temporary folder, and a SteppedClock that drives the model's repeated looks for a newly made
// display. build constructs the model with a lookup that, while listEveryNewDisplay is set, lists
// each display the factory has made at the size it was made with, so creation completes on its
// first look; clearing the flag makes a creation wait and eventually fail. The model's willChange,
// didChange and onDeviceFitPolicyChange callbacks are counted or recorded, so tests can check how
// often each fires and with which display.
struct Harness {
  // Declared before settings, so the folder exists when the settings path is taken, and it is
  // destroyed after the settings object.
  QTemporaryDir folder;
  std::shared_ptr<QSettings> settings =
      std::make_shared<QSettings>(folder.filePath("settings.ini"), QSettings::IniFormat);
  FakeVirtualDisplayFactory factory;
  testing_support::SteppedClock timers;
  // Listed displays by number; a display appears once the test lists it.
  std::map<std::uint32_t, ListedDisplay> list;
  bool listEveryNewDisplay = true;
  std::unique_ptr<AdaptiveDisplaySettings> model;
  int willChanges = 0;
  std::vector<std::optional<std::uint32_t>> didChanges;
  int deviceFitChanges = 0;

  // build may run again to replace the model on the same settings and factory, as the permissions
  // test does after changing support.
  void build() {
    model = std::make_unique<AdaptiveDisplaySettings>(
        settings, &factory, timers, [this](std::uint32_t id) -> std::optional<ListedDisplay> {
          if (listEveryNewDisplay && !list.contains(id) && factory.invalidated.contains(id)) {
            // The fake numbers displays from 40 in the order made, as the first id 40 and the
            // retried id 41 show, so id − 40 indexes made for that display's size.
            const auto& size = factory.made[id - 40];
            list[id] =
                ListedDisplay{id, "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f", "Virtual", size.first, size.second};
          }
          const auto found = list.find(id);
          if (found == list.end()) return std::nullopt;
          return found->second;
        });
    model->willChange = [this] { ++willChanges; };
    model->didChange = [this](std::optional<std::uint32_t> id) { didChanges.push_back(id); };
    model->onDeviceFitPolicyChange = [this] { ++deviceFitChanges; };
  }
};

TEST(AdaptiveDisplaySettings, PermissionsReadOnlyWhenSupportedAndRefusedWhileBusy) {
  Harness h;
  h.settings->setValue(kDeviceFittedDisplayKey, true);
  h.factory.isSupported = false;
  // The stored setting is true, but with the factory unsupported the model reports false and
  // refuses to turn it on, and no callback fires.
  h.build();
  EXPECT_FALSE(h.model->allowsDeviceFit());
  h.model->setAllowsDeviceFit(true);
  EXPECT_FALSE(h.model->allowsDeviceFit());
  EXPECT_EQ(h.deviceFitChanges, 0);

  h.factory.isSupported = true;
  h.build();
  EXPECT_TRUE(h.model->allowsDeviceFit());
  h.model->setAllowsDeviceFit(true);  // unchanged: no callback
  EXPECT_EQ(h.deviceFitChanges, 0);
  // Only a real change fires the callback, and the new value is written back to the settings file.
  h.model->setAllowsDeviceFit(false);
  EXPECT_EQ(h.deviceFitChanges, 1);
  EXPECT_FALSE(h.settings->value(kDeviceFittedDisplayKey).toBool());

  // While a creation waits for the list, the toggles spring back.
  h.listEveryNewDisplay = false;
  // With listing off, the first look finds nothing, so the model stays busy and refuses the
  // extension toggle.
  h.model->create(1600, 700);
  ASSERT_TRUE(h.model->busy());
  h.model->setAllowsExtension(true);
  EXPECT_FALSE(h.model->allowsExtension());
  h.timers.advance(2);  // 15 looks, then the failure
  EXPECT_FALSE(h.model->busy());
}

TEST(AdaptiveDisplaySettings, CreateReportsReadyAndRemoveTakesTheDisplayDown) {
  Harness h;
  h.build();
  // The lookup lists the display on its first look, so create finishes before returning: not busy,
  // active, one willChange and a didChange for display 40.
  h.model->create(900, 1600);
  EXPECT_FALSE(h.model->busy());
  EXPECT_TRUE(h.model->active());
  EXPECT_EQ(h.model->status(),
            "Ready · 900 × 1600 workspace. Reconnect and approve this display before sharing.");
  EXPECT_EQ(h.willChanges, 1);
  ASSERT_EQ(h.didChanges.size(), 1u);
  EXPECT_EQ(h.didChanges[0], std::optional<std::uint32_t>(40));
  h.model->create(1600, 700);  // one display at a time
  EXPECT_EQ(h.factory.made.size(), 1u);

  h.model->remove();
  EXPECT_TRUE(h.factory.invalidated[40]);
  EXPECT_FALSE(h.model->active());
  EXPECT_EQ(h.model->status(), adaptive_status::kRemoved);
  EXPECT_EQ(h.didChanges.back(), std::nullopt);
  // Removing with nothing made still reports.
  h.model->remove();
  // The count of 3 comes from the create, the first remove, and this remove with nothing made.
  EXPECT_EQ(h.willChanges, 3);
}

TEST(AdaptiveDisplaySettings, CreateRefusesSizesOutsideTheLimits) {
  // 1920 × 1080 is 2,073,600 pixels, over the two-million cap; 319 is below the 320 minimum side
  // and 1921 is above the 1920 maximum.
  const std::pair<std::int64_t, std::int64_t> refused[] = {{1920, 1080}, {319, 700}, {1921, 700}};
  for (const auto& [w, hgt] : refused) {
    // A fresh harness for each size means no earlier creation can block the next one.
    Harness h;
    h.build();
    h.model->create(w, hgt);
    EXPECT_TRUE(h.factory.made.empty()) << w << "x" << hgt;
    EXPECT_EQ(h.model->status(), adaptive_status::kIntro);
  }
  Harness h;
  h.build();
  // 1600 × 1250 is exactly 2,000,000 pixels, so the pixel cap is inclusive.
  h.model->create(1600, 1250);  // exactly two million
  EXPECT_TRUE(h.model->active());
}

TEST(AdaptiveDisplaySettings, DisplayNeverListedAtItsSizeIsTakenDownAfterFifteenLooks) {
  Harness h;
  h.build();
  h.listEveryNewDisplay = false;
  // The outer optional records whether the callback ran at all; the FittedResult inside it is
  // empty on failure.
  std::optional<AdaptiveDisplayModel::FittedResult> result;
  h.model->makeDisplay(1280, 800, [&](AdaptiveDisplayModel::FittedResult r) { result = std::move(r); });
  // Listed, but at another size.
  h.list[40] = ListedDisplay{40, "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f", "Virtual", 1024, 768};
  h.timers.advance(1.3);
  EXPECT_FALSE(result.has_value());  // 14 looks so far
  h.timers.advance(0.15);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(h.factory.invalidated[40]);
}

TEST(AdaptiveDisplaySettings, FittedDisplayRetriesOnceLargerAfterAFailure) {
  Harness h;
  h.build();
  h.listEveryNewDisplay = false;
  std::optional<AdaptiveDisplayModel::FittedResult> result;
  h.model->makeFittedDisplay(800, 600, [&](AdaptiveDisplayModel::FittedResult r) { result = std::move(r); });
  // With nothing listed, the first display fails its fifteen looks and is taken down, and a
  // second, wider display is made as id 41.
  h.timers.advance(1.45);  // the first never shows up
  ASSERT_EQ(h.factory.made.size(), 2u);
  EXPECT_TRUE(h.factory.invalidated[40]);
  EXPECT_GT(h.factory.made[1].first, 800);
  h.listEveryNewDisplay = true;
  // With listing back on, the next look within 0.15 s finds display 41 at its own size.
  h.timers.advance(0.15);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->screen.displayID, 41u);
}

TEST(AdaptiveDisplaySettings, RefusedCreationShowsTheFailure) {
  Harness h;
  // refuse makes the factory fail to make a display, so create ends at once on the failed status,
  // not busy, with didChange reporting no display.
  h.factory.refuse = true;
  h.build();
  h.model->create(1600, 700);
  EXPECT_EQ(h.model->status(), adaptive_status::kFailed);
  EXPECT_FALSE(h.model->busy());
  EXPECT_EQ(h.didChanges.back(), std::nullopt);
}

}  // namespace
}  // namespace varnex::app
