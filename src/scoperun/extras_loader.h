// The program's side of the extras module: finds and loads it on first use
// (next to the program, or in the library directory it is installed to) and
// offers its reporting client and unit starter through the wrapper's own
// interfaces. Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "scoperun/report_client.h"
#include "scoperun/systemd_unit.h"

namespace evr::scoperun {

// A reporting client inside the module.
Result<std::unique_ptr<ReportClient>> NewModuleReportClient(const std::string& dsn);

// StartTransientUnit carried out by the module.
class ModuleUnitStarter : public UnitStarter {
 public:
  Error StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                           Duration wait) override;
};

}  // namespace evr::scoperun
