// core::ModuleTable: the service's modules in their start order, one entry per module type.
#pragma once

#include <vector>

#include "runtime/enums.h"
#include "runtime/fx_lib.h"

namespace core {

struct ModuleEntry {
  ModuleType type;
  FxLib::ModuleFactory factory;  // null: this module is not part of the program (yet)
};

// Publishers come before their subscribers: Push (303) and Server (218) before LinkManager,
// Tap (105) before LinkManager, LinkManager (402) before UI, Dns and Core.
std::vector<ModuleEntry> serviceModuleTable();

}  // namespace core
