// core::ServiceOptions: the command line and environment of orvane-service, parsed into the
// process's role, its configuration overrides and the login key.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

struct ServiceOptions {
  enum class Role { Service, Watchdog, Exit };

  Role role = Role::Service;
  int exitCode = 0;       // Role::Exit: the process's exit code
  int monitorPid = 0;     // Role::Watchdog: the process to watch
  std::string loginKey;   // the loginKey option, empty when absent
  Json::Value overrides;  // {"ServerConnection": {...}, "LinkManager": {...}} or null

  // Parses the options and reads ORVANE_SERVER_ADDRESS and ORVANE_NO_IPV6. Help and version
  // are printed on standard output, errors (with a pointer to --help) on standard error; all
  // three come back as Role::Exit.
  static ServiceOptions parse(int argc, const char* const* argv);
};

}  // namespace core
