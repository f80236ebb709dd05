// Service advertisement through the Avahi daemon (avahi-client over D-Bus). The client runs on Avahi's
// own poll thread; calls from the main thread take its lock. A daemon that is not running yet is waited
// for, a system bus that is not there yet is tried again at the next advertisement, and every entry
// group is published again whenever the client (re)connects.
#include "platform/service_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <QLoggingCategory>

#include <mutex>
#include <set>

namespace varnex::platform {
namespace {

Q_LOGGING_CATEGORY(advertiserLog, "app.orvanta.ServiceAdvertiser")

class AvahiAdvertiser;

class AvahiAdvertisement final : public ServiceAdvertisement {
 public:
  AvahiAdvertisement(AvahiAdvertiser& owner, std::string name, std::string type, std::uint32_t interfaceIndex,
                     std::uint16_t port)
      : owner_(owner),
        name_(std::move(name)),
        type_(std::move(type)),
        interface_(interfaceIndex),
        port_(port) {}
  ~AvahiAdvertisement() override;

  // Under the poll's lock.
  void publish(AvahiClient* client) {
    if (group_ == nullptr) group_ = avahi_entry_group_new(client, nullptr, nullptr);
    if (group_ == nullptr) return;
    avahi_entry_group_reset(group_);
    const int added = avahi_entry_group_add_service(group_, static_cast<AvahiIfIndex>(interface_),
                                                    AVAHI_PROTO_INET6, AvahiPublishFlags{}, name_.c_str(),
                                                    type_.c_str(), nullptr, nullptr, port_, nullptr);
    if (added < 0 || avahi_entry_group_commit(group_) < 0)
      qCWarning(advertiserLog, "The service could not be advertised: %s", avahi_strerror(added));
  }
  void forget() {
    if (group_ != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
  }

 private:
  AvahiAdvertiser& owner_;
  std::string name_, type_;
  std::uint32_t interface_;
  std::uint16_t port_;
  AvahiEntryGroup* group_ = nullptr;
};

class AvahiAdvertiser final : public ServiceAdvertiser {
 public:
  AvahiAdvertiser() {
    poll_ = avahi_threaded_poll_new();
    connect();  // a failure is logged; the next advertisement tries again
  }
  ~AvahiAdvertiser() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  std::unique_ptr<ServiceAdvertisement> advertise(const std::string& name, const std::string& type,
                                                  std::uint32_t interfaceIndex, std::uint16_t port) override {
    if (!connect()) return nullptr;
    auto ad = std::make_unique<AvahiAdvertisement>(*this, name, type, interfaceIndex, port);
    avahi_threaded_poll_lock(poll_);
    live_.insert(ad.get());
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) ad->publish(client_);
    avahi_threaded_poll_unlock(poll_);
    return ad;
  }

  void withdraw(AvahiAdvertisement* ad) {
    avahi_threaded_poll_lock(poll_);
    live_.erase(ad);
    ad->forget();
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // Makes the client when there is none yet: a system bus that was not there at the last try (a program
  // started before the desktop's bus) may be there now. The client waits for the daemon by itself.
  bool connect() {
    if (client_ != nullptr) return true;
    if (poll_ == nullptr) return false;
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAdvertiser::clientChanged, this, &error);
    if (client_ == nullptr) {
      qCWarning(advertiserLog, "No connection to the Avahi daemon: %s", avahi_strerror(error));
      return false;
    }
    avahi_threaded_poll_start(poll_);
    return true;
  }

  // On the poll thread (or inside avahi_client_new, before the thread starts).
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    if (state == AVAHI_CLIENT_S_RUNNING) {
      for (auto* ad : self->live_) ad->publish(client);
    } else if (state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING) {
      for (auto* ad : self->live_) ad->forget();
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::set<AvahiAdvertisement*> live_;
};

AvahiAdvertisement::~AvahiAdvertisement() { owner_.withdraw(this); }

}  // namespace

std::unique_ptr<ServiceAdvertiser> createServiceAdvertiser() { return std::make_unique<AvahiAdvertiser>(); }

}  // namespace varnex::platform
