// service_stand_in: orvane-service's own start-up and module table, with recording stand-ins in
// place of Core, UI and LinkManager (whose received CBTs and start-up configuration the tests
// read; UI also answers /status) and of every module the program does not have yet. Records go to "recorded_<Module>.jsonl" in the working
// folder.
#include <memory>

#include "service/module_table.h"
#include "service/service_process.h"
#include "support/service/fake_ui_module.h"
#include "support/service/recording_module.h"

int main(int argc, char** argv) {
  auto table = core::serviceModuleTable();
  for (auto& entry : table) {
    if (entry.factory && entry.type != core::ModuleType::UI &&
        entry.type != core::ModuleType::Core && entry.type != core::ModuleType::LinkManager) {
      continue;
    }
    const int type = entry.type;
    const std::string file = std::string("recorded_") + core::moduleTypeName(type) + ".jsonl";
    if (type == core::ModuleType::UI) {
      entry.factory = [file](core::CfxHandle* handle) {
        return std::make_unique<testsupport::FakeUiModule>(handle, file);
      };
    } else {
      entry.factory = [type, file](core::CfxHandle* handle) {
        return std::make_unique<testsupport::RecordingModule>(handle, type, file);
      };
    }
  }
  return core::ServiceProcess::main(argc, argv, table);
}
