// demo_config: writes the saved configuration ("config.json", integrity-protected for this
// machine) of orvane-service into a state folder, from a plain JSON file of sections that are
// merged over the built-in defaults. The demonstration script uses it to give each of its
// services the controller address, the controller's CA file and its logging settings before
// the first start.
//
//   demo_config <state folder> <sections.json>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_config <state folder> <sections.json>\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string sectionsFile = argv[2];
  std::ifstream in(sectionsFile);
  if (!in) {
    std::cerr << "demo_config: cannot read " << sectionsFile << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json::Value sections;
  std::string error;
  if (!core::CoreUtils::parseJson(text.str(), sections, error) || !sections.isObject()) {
    std::cerr << "demo_config: " << sectionsFile << " is no JSON object: " << error << "\n";
    return 1;
  }
  // The service takes a saved configuration only when it carries its own version.
  sections[core::config::kCore][core::config::kVersion] = core::config::kClientVersion;
  // Each device publishes its API certificate in its own state folder, not in /run/orvane.
  if (!sections[core::config::kUI].isMember(core::config::kPublicFolder)) {
    sections[core::config::kUI][core::config::kPublicFolder] = "public";  // in the state folder
  }
  if (::chdir(folder.c_str()) != 0) {
    std::cerr << "demo_config: cannot enter " << folder << "\n";
    return 1;
  }
  if (!core::CoreUtils::jsonToDisk("config.json", sections)) {
    std::cerr << "demo_config: cannot write " << folder << "/config.json\n";
    return 1;
  }
  return 0;
}
