/*
 * Sets up a gtest fixture that runs the host controller over fake services. SetUp puts each fake
 * either straight into a service slot or into a holder that a factory lambda hands over later, and
 * keeps a raw pointer to each fake for later checks. A test adjusts the fakes or `services_`, then
 * calls `launch()` once, and drives the controller through the picker, session and approval
 * helpers. The settings file lives in a temporary folder owned by the fixture.
 */
#pragma once

#include "app/host_delegate.h"
#include "app/unavailable_services.h"

#include "app/fakes.h"
#include "support/answer_slot.h"
#include "support/qt_application.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

namespace varnex::app::testing {

// The controller over fakes in every slot a display, session or lifecycle test reads, with settings in
// a temporary file. Fakes share one journal, so a test can check the order of steps across services.
class DelegateFixture : public ::testing::Test {
 protected:
  // The Qt application must exist before any widget or settings object is made, so it comes first.
  void SetUp() override {
    testing_support::qtApplication();
    // Each test gets a fresh INI file in its own temporary folder, so no saved choice carries over
    // between tests.
    settings_ = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    // Starts from the all-unavailable services, then replaces only the slots these tests read.
    services_ = makeUnavailableServices();
    // The holders keep ownership until a factory runs; the raw pointers let tests reach the fakes
    // after that.
    link_ = own(std::make_unique<FakeAccountLink>(), linkHolder_);
    account_ = own(std::make_unique<FakeAccountStore>(), accountHolder_);
    availability_ = own(std::make_unique<FakeAvailability>(), availabilityHolder_);
    adaptive_ = own(std::make_unique<FakeAdaptiveDisplay>(), adaptiveHolder_);
    // Each factory moves its holder out, so a second call returns a null pointer: every factory is
    // good for one call.
    services_.makeAccountLink = [this](account::AccountStore&, const std::string&, const std::string&) {
      return std::move(linkHolder_);
    };
    services_.makeAccountStore = [this] { return std::move(accountHolder_); };
    services_.makeAvailability = [this](std::shared_ptr<QSettings>) {
      return std::move(availabilityHolder_);
    };
    services_.makeAdaptiveDisplay = [this] { return std::move(adaptiveHolder_); };
    // These fakes go straight into the service slots and move into the controller with `services_`
    // at launch.
    road_ = own(std::make_unique<FakeSessionRoad>(), services_.sessions);
    permissions_ = own(std::make_unique<FakePermissions>(), services_.permissions);
    files_ = own(std::make_unique<FakeFileActions>(), services_.files);
    sleep_ = own(std::make_unique<FakeSleepEvents>(), services_.sleep);
    // Only these five fakes write to the shared journal; the account store, file actions and sleep
    // events get none.
    link_->journal = availability_->journal = adaptive_->journal = road_->journal = permissions_->journal =
        &journal_;
  }
  // Destroys the controller while the settings, journal and temporary folder it may still use are
  // alive.
  void TearDown() override { delegate_.reset(); }

  // Moves `fake` into `slot` and returns a pointer that stays valid only as long as the slot, or
  // whoever takes it, keeps the object.
  template <class Fake, class Slot>
  static Fake* own(std::unique_ptr<Fake> fake, Slot& slot) {
    Fake* raw = fake.get();
    slot = std::move(fake);
    return raw;
  }

  // Moves `services_` into the controller, so every change to the services must come before this
  // call. Only the first call gets the configured services.
  HostDelegate& launch() {
    delegate_ = std::make_unique<HostDelegate>(settings_, std::move(services_));
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }
  // Runs three passes, so events posted while earlier events are handled also get delivered.
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  // Reads the controller's widgets, so it is valid only after `launch()`.
  QString status() const { return delegate_->controls().status->text(); }
  QStringList pickerTitles() const {
    QStringList titles;
    for (int i = 0; i < delegate_->controls().picker->count(); ++i)
      titles << delegate_->controls().picker->itemText(i);
    return titles;
  }
  // Picks picker entry `index` as the user would.
  void pick(int index) {
    delegate_->controls().picker->setCurrentIndex(index);
    emit delegate_->controls().picker->activated(index);
  }
  // Starts a session for the picked display and answers its offer; the new fake session.
  FakeLiveSession* startLiveSession() {
    // `answerInto` fills the shared slot when the controller answers. The slot stays empty if no
    // answer has come yet.
    const auto result = testing_support::answerSlot<HostDelegate::StartResult>();
    delegate_->startSession({}, testing_support::answerInto(result));
    // Returns null when no session was made, or when the newest one never finished its offer.
    if (road_->made.empty() || !road_->made.back()->offerDone) return nullptr;
    road_->made.back()->answerOffer(std::string("offer"));
    // Succeeds only when a result arrived and that result is itself truthy.
    return *result && **result ? road_->made.back().get() : nullptr;
  }
  // Completes an approval with `answer`; the result, once given.
  std::shared_ptr<std::optional<HostDelegate::ApprovalResult>> approval(std::string answer = "answer") {
    // The returned slot may still be empty if the approval has not answered yet.
    const auto result = testing_support::answerSlot<HostDelegate::ApprovalResult>();
    delegate_->completeApproval(std::move(answer), testing_support::answerInto(result));
    return result;
  }

  // Declared first, so it is built before `settings_` and destroyed after it.
  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  HostServices services_;
  Journal journal_;
  std::unique_ptr<account::HostAccountLink> linkHolder_;
  std::unique_ptr<account::AccountStore> accountHolder_;
  std::unique_ptr<HostAvailability> availabilityHolder_;
  std::unique_ptr<AdaptiveDisplayModel> adaptiveHolder_;
  // These point into objects owned elsewhere and dangle once the controller is reset in TearDown.
  FakeAccountLink* link_ = nullptr;
  FakeAccountStore* account_ = nullptr;
  FakeAvailability* availability_ = nullptr;
  FakeAdaptiveDisplay* adaptive_ = nullptr;
  FakeSessionRoad* road_ = nullptr;
  FakePermissions* permissions_ = nullptr;
  FakeFileActions* files_ = nullptr;
  FakeSleepEvents* sleep_ = nullptr;
  std::unique_ptr<HostDelegate> delegate_;
};

}  // namespace varnex::app::testing
