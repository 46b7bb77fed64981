/*
 * Starts a turnserver process configured wholly by its command line, and returns from the
 * constructor only once its TCP port accepts connections. The process can run in a given network
 * namespace, in which case the readiness probe runs there too. Its files go to a temporary folder
 * owned by the object, unless the caller names another log file. A failed start throws with the
 * logs in the message.
 */
#include "support/coturn.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace testsupport {

namespace {

// A missing file gives "", so the failure path can ask for the log even if the server ended before
// creating it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Coturn::Coturn(Options options, std::chrono::milliseconds startTimeout)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  // Both defaults are written back into options_ before the command line is built, and log() later
  // reads the path stored here.
  if (options_.relayAddress.empty()) options_.relayAddress = options_.listenAddress;
  if (options_.logFile.empty()) options_.logFile = dir_->file("turnserver.log");
  std::vector<std::string> argv = {
      "/usr/bin/turnserver",
      "-n",  // no configuration file: everything is on this line
      "--listening-ip=" + options_.listenAddress,
      "--listening-port=" + std::to_string(options_.port),
      "--relay-ip=" + options_.relayAddress,
      "--min-port=" + std::to_string(options_.minRelayPort),
      "--max-port=" + std::to_string(options_.maxRelayPort),
      "--lt-cred-mech",
      "--user=" + options_.user + ":" + options_.password,
      "--realm=" + options_.realm,
      "--no-cli",
      "--no-dtls",
      "--no-rfc5780",
      "--log-file=" + options_.logFile,
      "--simple-log",
      "--no-stdout-log",
      "--pidfile=" + dir_->file("turnserver.pid"),
      "--db=" + dir_->file("turndb"),
  };
  // Each further address is used both for listening and for relaying, in addition to the main
  // pair.
  for (const std::string& address : options_.moreAddresses) {
    argv.push_back("--listening-ip=" + address);
    argv.push_back("--relay-ip=" + address);
  }
  if (!options_.allowTcpRelay) argv.push_back("--no-tcp-relay");
  // Zero or less passes no option, which leaves the server's own default in force; the nonce
  // option below works the same way.
  if (options_.maxAllocateLifetime > 0) {
    argv.push_back("--max-allocate-lifetime=" + std::to_string(options_.maxAllocateLifetime));
  }
  if (options_.staleNonce > 0) {
    argv.push_back("--stale-nonce=" + std::to_string(options_.staleNonce));
  }
  if (options_.verbose) argv.push_back("--verbose");
  if (options_.tls) {
    argv.push_back("--tls-listening-port=" + std::to_string(options_.tlsPort));
    argv.push_back("--cert=" + options_.certFile);
    argv.push_back("--pkey=" + options_.keyFile);
  } else {
    argv.push_back("--no-tls");
  }
  ChildProcess::Options processOptions;
  processOptions.logFile = dir_->file("turnserver.out");
  processOptions.workDir = dir_->path();
  process_ = options_.netns != nullptr ? options_.netns->start(argv, processOptions)
                                       : std::make_unique<ChildProcess>(argv, processOptions);
  bool ready = false;
  // The probe writes to a local by reference, so runOnThread() must not return before it has
  // finished.
  const auto probe = [&] {
    ready = waitForTcpPort(options_.listenAddress, options_.port, startTimeout);
  };
  // Addresses and ports belong to a network namespace, so a probe from the test's own namespace
  // would not reach this server.
  if (options_.netns != nullptr) {
    options_.netns->runOnThread(probe);
  } else {
    probe();
  }
  // An open port alone proves little: another program may hold it while turnserver has already
  // ended, so the process must be running too.
  if (!ready || !process_->running()) {
    // The texts are gathered before process_ is reset, since its log is read through it.
    const std::string text = log() + process_->log();
    process_.reset();
    throw std::runtime_error("turnserver did not start on " + address() + ":\n" + text);
  }
}

Coturn::~Coturn() {
  if (process_) process_->stop();
}

// A negative pid makes kill() address the whole process group, so any children of the server get
// the signal as well.
void Coturn::signal(int sig) {
  // The process was started in a process group of its own.
  if (process_) ::kill(-process_->pid(), sig);
}

std::string Coturn::address() const {
  const std::string& host = options_.listenAddress;
  return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
         std::to_string(options_.port);
}

std::string Coturn::log() const { return ReadFile(options_.logFile); }

}  // namespace testsupport
