// orvane-cli: the troubleshooting tool of orvane-service. One command per call; exit code 0
// when it succeeded, -1 otherwise.
#include "cli/command_line.h"

int main(int argc, char** argv) { return troubleshooting::runCommandLine(argc, argv) ? 0 : -1; }
