// A capture that stopped by itself: what the controller tells the wired capture recovery about its
// session, its displays and the user's choices, so that a cable session's capture can be restarted in
// place and every other session ends with the capture's reason.

#include "app/host_delegate.h"

#include <algorithm>

namespace varnex::app {

void HostDelegate::captureFailed(const std::shared_ptr<LiveSession>& session,
                                 const std::shared_ptr<SessionCapture>& capture, const std::string& reason) {
  wiredRecovery_->captureDidFail(session, capture, reason);
}

bool HostDelegate::screenCapturePermitted() const { return services_.permissions->screenCaptureAllowed(); }

bool HostDelegate::allowsExtension() const { return adaptiveDisplay_->allowsExtension(); }

std::optional<ListedDisplay> HostDelegate::sessionVirtualScreen() const {
  return sessionAdaptiveOwner_ ? sessionAdaptiveScreen_ : std::nullopt;
}

bool HostDelegate::displayBlocked(const std::string& identifier) const {
  const std::vector<std::string> blocked = loadBlockedDisplays();  // read afresh: the user may change it
  return std::ranges::find(blocked, identifier) != blocked.end();
}

}  // namespace varnex::app
