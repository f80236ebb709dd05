#pragma once

#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "app/host_services.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/system_clock.h"
#include "support/event_loop.h"
#include "support/local_account_service.h"
#include "support/scripted_viewer.h"
#include "support/started_task.h"

#include <gtest/gtest.h>
#include <QNetworkAccessManager>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

// The program's account store and link on the local account service, for the account roads' end-to-end
// tests: installed into the program's services in place of the keyring's store, signed in by e-mail code,
// and a scripted viewer of the same account that calls this host.
namespace varnex::testing_support {

class LocalAccountHost {
 public:
  [[nodiscard]] bool running() const { return service_.running(); }
  [[nodiscard]] LocalAccountService& service() { return service_; }
  [[nodiscard]] account::ServiceAccountStore* store() const { return store_; }
  [[nodiscard]] account::ServiceAccountLink* link() const { return link_; }

  // The program's store and link, on the local service and an in-memory secret store.
  void install(app::HostServices& services) {
    services.makeAccountStore = [this, timers = services.timers] {
      account::AccountConfig config;
      config.baseURL = account::acceptedServiceURL(service_.baseURL());
      config.controlPlaneURL = account::acceptedServiceURL(service_.baseURL() + "control/");
      config.publishableKey = service_.publishableKey();
      auto store = std::make_unique<account::ServiceAccountStore>(
          config, secrets_, network_,
          account::AccountTime{[clock = timers.get()] { return clock->wallTime(); }, timers.get()},
          "test.varnex");
      store_ = store.get();
      return std::unique_ptr<account::AccountStore>(std::move(store));
    };
    services.makeAccountLink = [this](account::AccountStore&, const std::string& hostID,
                                      const std::string& name) {
      auto link = std::make_unique<account::ServiceAccountLink>(*store_, hostID, name, *clock_);
      link_ = link.get();
      return std::unique_ptr<account::HostAccountLink>(std::move(link));
    };
  }

  // Signs `email` in with the code the service mailed.
  void signIn(const std::string& email) {
    ASSERT_NE(store_, nullptr) << "the program made no account store";
    const auto requested = started(store_->requestCode(email));
    ASSERT_TRUE(waitUntil([&] { return *requested; }));
    const auto code = service_.codeFor(email);
    ASSERT_TRUE(code);
    const auto verified = started(store_->verifyCode(email, *code));
    ASSERT_TRUE(waitUntil([&] { return *verified; }));
    ASSERT_TRUE(store_->user());
  }

  // A viewer device of the signed-in `email`'s account that calls the host `hostID`.
  [[nodiscard]] std::unique_ptr<ScriptedViewer> viewer(const std::string& email, const QString& hostID) {
    return std::make_unique<ScriptedViewer>(
        service_.baseURL() + "control/", service_.sessionFor(email),
        QString::fromStdString(store_->user()->id).toLower().toStdString(), hostID.toLower().toStdString(),
        session::wallClockNow);
  }

  // Turns requests off and waits for the link's jobs to end, before the program goes.
  void stop() {
    if (link_ == nullptr) return;
    link_->setEnabled(false);
    EXPECT_TRUE(waitUntil([&] { return link_->runningJobs() == 0; }, std::chrono::seconds(20)));
  }

 private:
  LocalAccountService service_;
  platform::FakeSecretStore secrets_;
  QNetworkAccessManager network_;
  std::shared_ptr<session::Clock> clock_ = platform::systemClock();
  account::ServiceAccountStore* store_ = nullptr;
  account::ServiceAccountLink* link_ = nullptr;
};

}  // namespace varnex::testing_support
