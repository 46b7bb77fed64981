// orvane-service: the SD-WAN client service process.
#include "service/module_table.h"
#include "service/service_process.h"

int main(int argc, char** argv) {
  return core::ServiceProcess::main(argc, argv, core::serviceModuleTable());
}
