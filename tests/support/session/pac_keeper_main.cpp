// pac_keeper: runs a proxy keeper over the GNOME back end until it is killed, so a test can
// leave the saved setting behind the way a crashed service does.
// Arguments: <state folder> <user uid> <XDG_CONFIG_HOME> <certificate folder> <PAC URL>
// <secure storage file name>.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/os/linux_secure_storage.h"
#include "session/os/linux_pac_configuration.h"
#include "session/pac_file.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: pac_keeper STATE UID CONFIG_HOME CERT_FOLDER URL STORE\n");
    return 2;
  }
  const std::string state = argv[1];
  if (::chdir(state.c_str()) != 0) return 2;
  core::os::LinuxPacConfiguration::Options options;
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
  options.consoleUser = [uid] { return core::ConsoleUser{"root", uid, 0, "/root"}; };
  options.environment = {"GSETTINGS_BACKEND=keyfile", std::string("XDG_CONFIG_HOME=") + argv[3]};
  options.certificateFolder = argv[4];
  options.updateCommand = {"/bin/true"};
  core::PacFile keeper(
      std::make_unique<core::os::LinuxPacConfiguration>(options),
      std::make_unique<core::os::LinuxSecureStorage>(
          argv[6], core::os::LinuxSecureStorage::KeySource{state + "/secure.key", "machine-a"}));
  keeper.setConfiguration(argv[5], "");
  keeper.start();
  std::printf("keeping\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
