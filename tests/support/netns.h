// Network namespaces for end-to-end tests: a uniquely named namespace that is removed with
// its object, commands and functions run inside it, and veth pairs between namespaces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class NetNs {
 public:
  // Creates "orv-<tag>-<pid>-<n>" with its loopback interface up. Throws
  // std::runtime_error when the namespace cannot be made.
  explicit NetNs(const std::string& tag = "t");
  // Deletes the namespace; whatever runs inside must have ended.
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs argv inside the namespace (no shell) and returns its exit code, -1 on time-out;
  // stdout and stderr together go to `output` when given.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr,
          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Same, throwing std::runtime_error with the output when the exit code is not 0.
  std::string check(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Starts argv inside the namespace in the background.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      ChildProcess::Options options = {}) const;
  // Runs fn on a new thread that has entered the namespace, waits for it and rethrows what
  // it threw. Sockets and devices created there belong to the namespace.
  void runOnThread(const std::function<void()>& fn) const;

  // Absolute path of the ip tool.
  static const std::string& ipTool();

 private:
  std::string name_;
};

// A veth pair with one end in each namespace, each end optionally given an address
// ("10.1.0.1/24") and brought up. Removed (both ends) with the object.
class VethPair {
 public:
  VethPair(const NetNs& first, const std::string& firstName, const std::string& firstAddress,
           const NetNs& second, const std::string& secondName, const std::string& secondAddress);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

 private:
  const NetNs& first_;
  std::string firstName_;
};

}  // namespace testsupport
