/*
 * Lists which modules the service consists of, pairing each module type with a function that
 * builds it; the order of the list carries meaning, and building the list creates no module.
 */
#include "service/module_table.h"

#include <memory>

#include "api/connection_history_module.h"
#include "api/ui_module.h"
#include "api/version_updater_module.h"
#include "controller/push_module.h"
#include "controller/server_module.h"
#include "dns/dns_module.h"
#include "linkmanager/link_manager.h"
#include "linkmanager/skiffen_interface.h"
#include "runtime/logger_module.h"
#include "session/core_module.h"

namespace core {

namespace {

// Gives every module class a creation function of the same signature, so that different classes
// fit into one table. A class listed there needs a constructor taking a CfxHandle pointer and must
// convert to ControllerModule.
template <typename Module>
std::unique_ptr<ControllerModule> make(CfxHandle* handle) {
  return std::make_unique<Module>(handle);
}

}  // namespace

// One module per line, in start order.
// clang-format off
std::vector<ModuleEntry> serviceModuleTable() {
  return {
      {ModuleType::Push, make<PushModule>},
      {ModuleType::Logger, make<LoggerModule>},
      {ModuleType::Server, make<ServerModule>},
      {ModuleType::Tap, make<SkiffenInterface>},
      {ModuleType::LinkManager, make<LinkManager>},
      {ModuleType::UI, make<UiModule>},
      {ModuleType::ConnectionHistory, make<ConnectionHistoryModule>},
      {ModuleType::Dns, make<DnsModule>},
      {ModuleType::VersionUpdater, make<VersionUpdaterModule>},
      {ModuleType::Core, make<CoreModule>},
  };
}
// clang-format on

}  // namespace core
