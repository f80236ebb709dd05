#pragma once

namespace varnex::usb {

// The connected cable pipe of a wired session. Main thread only.
class OfflineUSBDisplayPipe {
 public:
  virtual ~OfflineUSBDisplayPipe() = default;
  // Stops the pipe once: a waiting receive fails, the transport stops and the pipe reports its close;
  // later calls do nothing.
  virtual void stop() = 0;
};

}  // namespace varnex::usb
