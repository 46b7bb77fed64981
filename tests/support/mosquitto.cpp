#include "support/mosquitto.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* kPasswdTool = "/usr/bin/mosquitto_passwd";
constexpr const char* kPubTool = "/usr/bin/mosquitto_pub";

std::string tlsLines(const TestCa& ca) {
  return "cafile " + ca.caCert + "\ncertfile " + ca.serverCert + "\nkeyfile " + ca.serverKey +
         "\ntls_version tlsv1.2\n";
}

}  // namespace

Mosquitto::Mosquitto(const TestCa& ca, Options options)
    : ca_(ca), options_(std::move(options)), certPort_(freePort()), passwordPort_(freePort()) {
  while (passwordPort_ == certPort_) passwordPort_ = freePort();
  std::string out;
  if (runCommand({kPasswdTool, "-c", "-b", dir_.file("passwd"), options_.user, options_.password},
                 &out) != 0) {
    throw std::runtime_error("mosquitto_passwd failed: " + out);
  }
  writeConfig();
  start();
}

Mosquitto::~Mosquitto() { stop(); }

std::string Mosquitto::certUri() const { return "ssl://127.0.0.1:" + std::to_string(certPort_); }

std::string Mosquitto::passwordUri() const {
  return "ssl://127.0.0.1:" + std::to_string(passwordPort_);
}

void Mosquitto::writeConfig() const {
  std::ofstream conf(dir_.file("mosquitto.conf"));
  // Running as root, the broker would otherwise switch to the "mosquitto" user, which cannot
  // read the private test folder.
  conf << "per_listener_settings true\nuser root\npersistence false\n"
       << "log_dest file " << dir_.file("mosquitto.log") << "\nlog_type all\n"
       << "connection_messages true\n\n"
       << "listener " << certPort_ << " 127.0.0.1\n"
       << tlsLines(ca_) << "require_certificate true\nallow_anonymous true\n\n"
       << "listener " << passwordPort_ << " 127.0.0.1\n"
       << tlsLines(ca_) << "password_file " << dir_.file("passwd") << "\nallow_anonymous false\n";
  if (!conf) throw std::runtime_error("cannot write the mosquitto configuration");
}

void Mosquitto::start() {
  if (running()) return;
  ChildProcess::Options opts;
  opts.logFile = dir_.file("stderr.log");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kProgram, "-c", dir_.file("mosquitto.conf")}, opts);
  // The listeners are ready once the broker logs that it runs; a TCP probe would only add
  // failed handshakes to the log.
  if (!waitForLog("running", std::chrono::seconds(10)) || !process_->running()) {
    const std::string why = process_->log() + log();
    process_.reset();
    throw std::runtime_error("mosquitto did not start: " + why);
  }
}

void Mosquitto::stop() {
  if (!process_) return;
  process_->stop();
  process_.reset();
  // Later starts look for their own "running" line.
  std::ofstream(dir_.file("mosquitto.log"), std::ios::app) << "--- stopped by the test ---\n";
}

bool Mosquitto::running() const { return process_ && process_->running(); }

bool Mosquitto::publish(const std::string& topic, const std::string& payload,
                        std::string* output) const {
  std::string out;
  const int rc = runCommand(
      {kPubTool, "-h", "127.0.0.1", "-p", std::to_string(certPort_), "--cafile", ca_.caCert,
       "--cert", ca_.clientCert, "--key", ca_.clientKey, "-q", "1", "-t", topic, "-m", payload},
      &out, std::chrono::seconds(20));
  if (output) *output = out;
  return rc == 0;
}

std::string Mosquitto::log() const {
  std::ifstream f(dir_.file("mosquitto.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Mosquitto::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string all = log();
    // Only what the current run wrote counts.
    const auto mark = all.rfind("--- stopped by the test ---");
    const std::string current = mark == std::string::npos ? all : all.substr(mark);
    if (current.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
