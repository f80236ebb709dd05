#pragma once

#include <functional>
#include <string>

namespace varnex::account {

// The host's side of account connection requests: the request loop, reviews, approvals and trust.
// Main thread only. Created once at launch and never replaced.
class HostAccountLink {
 public:
  virtual ~HostAccountLink() = default;
  [[nodiscard]] virtual bool enabled() const = 0;
  // Turns connection requests on or off; the result comes back through onEnabled.
  virtual void setEnabled(bool enabled) = 0;
  // Ends the current connection, whatever its request.
  virtual void finish() = 0;
  // Reviews or declines the pending request at `index` of the requests the link last reported.
  virtual void review(int index) = 0;
  virtual void decline(int index) = 0;

  std::function<void(bool enabled)> onEnabled;            // requests are now on or off
  std::function<void(const std::string& text)> onStatus;  // a line for the main status label
};

}  // namespace varnex::account
