// crash_helper: installs the crash reporter with the folder given as its argument and then
// dereferences a null pointer, so a test can read what the reporter left behind.
#include <csignal>

#include "service/crash_reporter.h"

int main(int argc, char** argv) {
  if (argc < 2 || !core::CrashReporter::install(argv[1])) return 2;
  volatile int* nowhere = nullptr;
  return *nowhere;
}
