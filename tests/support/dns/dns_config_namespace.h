// Mount and network namespaces for the resolver-configuration tests: the calling process gets
// a private copy of /etc (so /etc/resolv.conf can be rewritten for real), optionally a private
// /run with its own system bus and a systemd-resolved, and a veth interface that holds the
// tunnel address. Nothing of the machine's own resolver set-up is touched.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/text_file.h"

namespace testsupport {

// Whether a path exists (a link counts).
bool pathExists(const std::string& path);

class DnsConfigNamespace {
 public:
  enum class Etc {
    kPrivateCopy,     // /etc is a tmpfs copy: resolv.conf can be renamed over
    kBindMountedFile  // as above, and resolv.conf itself is a bind mount (as in containers)
  };

  // Where install-deps.sh unpacks systemd-resolved (overridden by ORVANE_RESOLVED_ROOT).
  static std::string resolvedRoot();

  // Moves the calling process (and every child it starts later) into new mount and network
  // namespaces. Returns "" when done, else why it could not be done (the test then skips).
  // The interface tunnelInterface gets tunnelAddress/24 and is up.
  static std::string enter(Etc etc, bool privateRun, const std::string& tunnelInterface,
                           const std::string& tunnelAddress);

  // Starts a system bus and systemd-resolved inside the private /run (enter with privateRun
  // first). Returns "" when resolved answers on its socket, else why not (with its log).
  std::string startResolved();
  std::string resolvectl() const { return resolvedRoot() + "/usr/bin/resolvectl"; }

 private:
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> resolved_;
};

}  // namespace testsupport
