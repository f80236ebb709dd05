// The update gate with a stand-in updater: which builds get one, the refusal while a viewer is
// connected, and the two menu items' validation.

#include "app/update_gate.h"

#include "support/named_case.h"
#include "support/qt_application.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>

namespace varnex::app {
namespace {

// Records check requests and the automatic flag; canCheck lets a case simulate a busy updater.
struct FakeUpdater final : SoftwareUpdater {
  bool canCheck = true;
  bool automatic = false;
  int checks = 0;
  bool canCheckForUpdates() const override { return canCheck; }
  void checkForUpdates() override { ++checks; }
  bool automaticallyChecksForUpdates() const override { return automatic; }
  void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
};

// make() passes the gate a factory that counts calls and keeps a raw pointer to the updater it
// returns, plus a lambda that reads connected at each query, so cases can flip it between calls.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApplication(); }
  std::unique_ptr<UpdateGate> make(std::optional<std::string> identifier) {
    return std::make_unique<UpdateGate>(
        std::move(identifier),
        [this] {
          ++made;
          auto updater = std::make_unique<FakeUpdater>();
          fake = updater.get();
          return updater;
        },
        [this] { return connected; });
  }
  int made = 0;
  // Non-owning; stays null when the gate never calls the factory.
  FakeUpdater* fake = nullptr;
  bool connected = false;
};

struct IdentifierCase {
  const char* name;
  std::optional<std::string> identifier;
  bool updater;
};
// Only the exact identifier gets an updater: a suffixed one, a differently cased one and none all
// leave the factory uncalled.
const IdentifierCase kIdentifiers[] = {
    {"Ours", "app.orvanta.host", true},
    {"Another", "app.orvanta.host.dev", false},
    {"DifferentCase", "App.Orvanta.Host", false},
    {"None", std::nullopt, false},
};
class UpdateIdentifiers : public Updates, public ::testing::WithParamInterface<IdentifierCase> {};
TEST_P(UpdateIdentifiers, OnlyTheProgramsOwnIdentifierGetsAnUpdaterAndMenuItems) {
  auto gate = make(GetParam().identifier);
  EXPECT_EQ(gate->hasUpdater(), GetParam().updater);
  EXPECT_EQ(made, GetParam().updater ? 1 : 0);
  QMenu menu;
  QAction* stop = menu.addAction(QStringLiteral("Stop sharing"));
  menu.addAction(QStringLiteral("Quit"));
  // With an updater, the two items go after the stop action between two separators; without one,
  // the menu is unchanged.
  gate->addMenuItems(menu, stop);
  QStringList titles;
  for (QAction* a : menu.actions()) titles << (a->isSeparator() ? QStringLiteral("—") : a->text());
  EXPECT_EQ(titles, GetParam().updater
                        ? QStringList({QStringLiteral("Stop sharing"), QStringLiteral("—"),
                                       QStringLiteral("Check for Updates…"),
                                       QStringLiteral("Check for Updates Automatically"), QStringLiteral("—"),
                                       QStringLiteral("Quit")})
                        : QStringList({QStringLiteral("Stop sharing"), QStringLiteral("Quit")}));
}
INSTANTIATE_TEST_SUITE_P(Table, UpdateIdentifiers, ::testing::ValuesIn(kIdentifiers), testing_support::NamedCase{});

TEST_F(Updates, AConnectionRefusesChecksAndInstallsWithItsErrorAndItsEndAllowsThemAgain) {
  auto gate = make("app.orvanta.host");
  EXPECT_TRUE(gate->mayPerformUpdateCheck());
  connected = true;
  // While connected, the check is refused with the fixed domain, code and text asserted below; the
  // install check reads connected again, so ending the connection allows it.
  const auto refused = gate->mayPerformUpdateCheck();
  ASSERT_FALSE(refused);
  EXPECT_STREQ(UpdateRefusal::kDomain, "app.orvanta.host.update");
  EXPECT_EQ(UpdateRefusal::kCode, 1);
  EXPECT_STREQ(UpdateRefusal::kText, "Check for updates after the current connection ends.");
  EXPECT_FALSE(gate->mayProceedWithUpdate());
  connected = false;
  EXPECT_TRUE(gate->mayProceedWithUpdate());
}

TEST_F(Updates, TheMenuItemsAreValidatedEachTimeTheMenuShows) {
  auto gate = make("app.orvanta.host");
  QMenu menu;
  QAction* stop = menu.addAction(QStringLiteral("Stop sharing"));
  gate->addMenuItems(menu, stop);
  ASSERT_NE(gate->checkAction(), nullptr);
  EXPECT_TRUE(gate->checkAction()->isEnabled());
  // Changing connected alone does not change the item; the enabled state is recomputed only when
  // aboutToShow is emitted.
  connected = true;
  emit menu.aboutToShow();
  EXPECT_FALSE(gate->checkAction()->isEnabled()) << "greyed out during a connection";
  // The automatic-checks item stays enabled during a connection; only the check item is greyed.
  EXPECT_TRUE(gate->automaticAction()->isEnabled());
  connected = false;
  fake->canCheck = false;
  emit menu.aboutToShow();
  EXPECT_FALSE(gate->checkAction()->isEnabled()) << "the updater is busy";
  fake->canCheck = true;
  emit menu.aboutToShow();
  EXPECT_TRUE(gate->checkAction()->isEnabled());

  // Triggering the items reaches the updater: one check is counted, and the automatic flag and the
  // item's tick both turn on.
  gate->checkAction()->trigger();
  EXPECT_EQ(fake->checks, 1);
  EXPECT_FALSE(gate->automaticAction()->isChecked());
  gate->automaticAction()->trigger();
  EXPECT_TRUE(fake->automatic);
  EXPECT_TRUE(gate->automaticAction()->isChecked());
}

TEST_F(Updates, WithoutAnUpdaterEveryActionDoesNothingAndTheItemsAreOff) {
  // No identifier, so no updater: both actions do nothing, both items are off and unchecked, and
  // fake stays null because the factory never ran.
  auto gate = make(std::nullopt);
  gate->checkForUpdates();
  gate->toggleAutomaticUpdateChecks();
  EXPECT_FALSE(gate->checkForUpdatesItem().enabled);
  EXPECT_FALSE(gate->automaticChecksItem().enabled);
  EXPECT_FALSE(gate->automaticChecksItem().checked);
  EXPECT_EQ(fake, nullptr);
}

}  // namespace
}  // namespace varnex::app
