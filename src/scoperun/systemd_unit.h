// Transient systemd units over D-Bus (sd-bus): starts a unit with job mode
// "replace", waits for its start job's result and resets the unit's failed
// state when the start did not end with "done". The system bus is reached at
// its standard address (DBUS_SYSTEM_BUS_ADDRESS when set). Each call opens
// its own bus connection; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace evr::scoperun {

struct UnitProperty {
  std::string name;
  std::variant<bool, std::string, std::vector<std::string>, std::vector<uint32_t>> value;  // b, s, as or au
};

// The properties of the wrapper's transient units: Description "cgroup
// <name>", DefaultDependencies false, Memory/CPU/IO accounting on,
// CollectMode "inactive-or-failed" (a failed unit is not kept loaded), and
// Wants=system.slice for a slice (a slice's parent follows from its name) or
// Slice=parent for anything else. A scope also carries PIDs=[pid]: the
// manager refuses to load a scope that starts without a process, so the
// process goes in with the start itself.
std::vector<UnitProperty> TransientUnitProperties(const std::string& unit_name,
                                                  const std::string& parent = "system.slice", pid_t pid = 0);

inline constexpr auto kUnitStartWait = std::chrono::seconds(30);

class UnitStarter {
 public:
  virtual ~UnitStarter() = default;
  // Creates the unit; a unit that already exists counts as created. Fails
  // when the start job ends other than "done" or has no result within wait.
  virtual Error StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                                   Duration wait) = 0;
};

// The unit starter talking to systemd's manager on the system bus.
class BusUnitStarter : public UnitStarter {
 public:
  Error StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                           Duration wait) override;
};

}  // namespace evr::scoperun
