#pragma once

#include <string>
#include <vector>

namespace varnex::app {

struct AudioDeviceEntry {
  std::string name;
  std::string uniqueID;
};

// The audio devices the viewer's microphone can be played to. Main thread only.
class MicrophoneDevices {
 public:
  virtual ~MicrophoneDevices() = default;
  // forApplications false: output devices that play on this computer (talkback); true: virtual devices
  // that applications can pick as their microphone. Sorted by name; empty when enumeration fails.
  [[nodiscard]] virtual std::vector<AudioDeviceEntry> devices(bool forApplications) const = 0;
};

}  // namespace varnex::app
