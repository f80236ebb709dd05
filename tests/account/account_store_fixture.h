/*
 * Builds ServiceAccountStore instances for tests over the in-memory secret store, a Qt network
 * manager and a clock that reads the fixture's `now` through a lambda. Every store one fixture
 * makes shares `secrets` and `network_`, so a later makeStore sees what an earlier store wrote,
 * which is how the tests model a relaunch. reply() builds a token body for the store to parse, and
 * bytes() passes it on as a byte view.
 */
#pragma once

#include "account/service_account_store.h"
#include "platform/fake/fake_secret_store.h"
#include "session/json.h"
#include "support/event_loop.h"
#include "support/signal_fixtures.h"
#include "support/stepped_clock.h"

#include <QNetworkAccessManager>

#include <memory>
#include <string>

namespace varnex::account {

// A store over the in-memory secret store, on stepped clocks; `baseURL` empty leaves it unconfigured, and
// `controlPlaneURL` empty leaves it without a control plane.
class StoreFixture {
 public:
  // time() captures `this` and reads this field on every call, so raising `now` also moves the
  // clock of stores already made.
  double now = testing_support::kNow;
  testing_support::SteppedClock timers;
  platform::FakeSecretStore secrets;

  [[nodiscard]] AccountTime time() {
    return AccountTime{[this] { return now; }, &timers};
  }

  [[nodiscard]] std::unique_ptr<ServiceAccountStore> makeStore(
      const std::string& baseURL = "", const std::string& key = "test-publishable-key", bool apple = false,
      const std::string& controlPlaneURL = "") {
    testing_support::application();
    AccountConfig config;
    config.baseURL = acceptedServiceURL(baseURL);
    config.controlPlaneURL = acceptedServiceURL(controlPlaneURL);
    config.publishableKey = key;
    config.appleEnabled = apple;
    return std::make_unique<ServiceAccountStore>(config, secrets, network_, time(), "test.varnex");
  }

  // A token reply of the service.
  [[nodiscard]] static std::string reply(std::string_view userID, double expiresIn,
                                         std::string_view access = "access-1") {
    return session::Json{{"access_token", access},
                         {"refresh_token", "refresh-1"},
                         {"expires_in", expiresIn},
                         {"user", {{"id", userID}, {"email", "ada@example.org"}}}}
        .dump();
  }

  // The span borrows the string's buffer without copying, so `text` must outlive it; the tests
  // only pass temporaries inside one full expression.
  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

 private:
  QNetworkAccessManager network_;
};

}  // namespace varnex::account
