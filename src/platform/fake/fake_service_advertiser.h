/*
 * Keeps every advertisement in a shared vector and returns a handle that marks its own entry not
 * live when destroyed. Entries are never removed, so live() filters them.
 */
#pragma once

#include "platform/service_advertiser.h"

#include <memory>
#include <string>
#include <vector>

namespace varnex::platform {

// Records what is advertised; an entry stays `live` until its advertisement is destroyed.
struct FakeServiceAdvertiser final : ServiceAdvertiser {
  struct Entry {
    std::string name, type;
    std::uint32_t interfaceIndex = 0;
    std::uint16_t port = 0;
    bool live = true;
  };
  // Shared with each handle, so a handle that outlives the advertiser still finds its entry.
  std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  bool refuse = false;

  std::unique_ptr<ServiceAdvertisement> advertise(const std::string& name, const std::string& type,
                                                  std::uint32_t interfaceIndex, std::uint16_t port) override {
    // A refusal returns nullptr and records nothing.
    if (refuse) return nullptr;
    entries->push_back({name, type, interfaceIndex, port, true});
    struct Ad final : ServiceAdvertisement {
      std::shared_ptr<std::vector<Entry>> entries;
      std::size_t index;
      Ad(std::shared_ptr<std::vector<Entry>> e, std::size_t i) : entries(std::move(e)), index(i) {}
      ~Ad() override { (*entries)[index].live = false; }
    };
    // The handle finds its entry by index, which stays valid because entries are only appended.
    return std::make_unique<Ad>(entries, entries->size() - 1);
  }
  [[nodiscard]] std::vector<Entry> live() const {
    std::vector<Entry> out;
    for (const auto& e : *entries)
      if (e.live) out.push_back(e);
    return out;
  }
};

}  // namespace varnex::platform
