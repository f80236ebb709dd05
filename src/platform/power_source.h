#pragma once

namespace varnex::platform {

// What powers the computer right now.
enum class PowerSupply {
  mains,    // a charger or the wall
  battery,  // its own battery, or a UPS running on its battery
  unknown,  // the power service could not be asked
};

// Reads the power source. Main thread only; each call asks anew.
class PowerSource {
 public:
  virtual ~PowerSource() = default;
  [[nodiscard]] virtual PowerSupply providingSupply() = 0;
};

}  // namespace varnex::platform
