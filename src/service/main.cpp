// orvane-service: the SD-WAN client service process.
#include "engine/process_memory.h"
#include "service/module_table.h"
#include "service/service_process.h"

int main(int argc, char** argv) {
  skiffen::ProcessMemory::LimitArenas();  // before any thread
  return core::ServiceProcess::main(argc, argv, core::serviceModuleTable());
}
