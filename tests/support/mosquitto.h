// A Debian mosquitto broker for tests: two TLS listeners on free loopback ports (one that
// requires a client certificate of the test CA, one that takes a user name and password), and
// on request a clear one that takes the user name and password, logging to a file, stopped and its
// files removed when the object goes out of scope. A free port can be taken by another process
// between the pick and the broker's bind (tests run in parallel): the first start then tries again
// on new ports, a bounded number of times.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_ca.h"

namespace testsupport {

class Mosquitto {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";

  struct Options {
    std::string user = "orvane-push";
    std::string password = "push-secret";
    // Tried for the certificate listener on the first attempt; 0: a free port.
    int firstCertPort = 0;
    // A third listener without TLS (user name and password), for clear "tcp://" addresses.
    bool clearListener = false;
  };

  // Writes the configuration and the password file into a private folder, starts the broker
  // with the server certificate of `ca` and waits until both listeners accept connections.
  // Throws std::runtime_error when the broker does not come up.
  explicit Mosquitto(const TestCa& ca) : Mosquitto(ca, Options()) {}
  Mosquitto(const TestCa& ca, Options options);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int certPort() const { return certPort_; }
  int passwordPort() const { return passwordPort_; }
  // Server URIs ("ssl://127.0.0.1:<port>").
  std::string certUri() const;
  std::string passwordUri() const;
  // The clear listener's URI ("tcp://127.0.0.1:<port>"); only with Options::clearListener.
  std::string clearUri() const;
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }

  // How many port pairs the first start tries, and how often a restart tries its own ports,
  // before giving up.
  static constexpr int kStartAttempts = 5;

  // Stops the broker (SIGTERM); start() brings it back on the same ports.
  void stop();
  void start();
  bool running() const;
  // Freezes the broker (SIGSTOP): its connections stay open but nothing answers; resume()
  // (SIGCONT) lets it go on. The destructor resumes a frozen broker before stopping it.
  void freeze();
  void resume();

  // Publishes with mosquitto_pub (QoS 1) through the certificate listener, as the test CA's
  // client. Returns false and fills `output` when the tool fails.
  bool publish(const std::string& topic, const std::string& payload,
               std::string* output = nullptr) const;
  // The same for payloads too large for a command line: the file's content as one message, or
  // each of its lines as a message of its own (in order, over one connection) when `lines`.
  bool publishFile(const std::string& topic, const std::string& path, bool lines,
                   std::string* output = nullptr) const;

  // The broker's log file (every start appends to it).
  std::string log() const;
  // Polls the log until it contains `text`; false after `timeout`.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  enum class Launch { Running, PortTaken };

  void pickPorts(int attempt);
  void writeConfig() const;
  // Starts the process and waits until it runs or exits; throws on any other failure.
  Launch launch();
  // The log lines of the current (or last) run.
  std::string currentLog() const;

  TestCa ca_;
  Options options_;
  TempDir dir_;
  int certPort_ = 0;
  int passwordPort_ = 0;
  int clearPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
