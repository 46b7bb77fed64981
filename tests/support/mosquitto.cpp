#include "support/mosquitto.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace testsupport {

namespace {

constexpr const char* kPasswdTool = "/usr/bin/mosquitto_passwd";
constexpr const char* kPubTool = "/usr/bin/mosquitto_pub";
// Written to the log after each run, so every run looks only at its own lines.
constexpr const char* kStopMark = "--- stopped by the test ---";

std::string tlsLines(const TestCa& ca) {
  return "cafile " + ca.caCert + "\ncertfile " + ca.serverCert + "\nkeyfile " + ca.serverKey +
         "\ntls_version tlsv1.2\n";
}

}  // namespace

Mosquitto::Mosquitto(const TestCa& ca, Options options) : ca_(ca), options_(std::move(options)) {
  std::string out;
  if (runCommand({kPasswdTool, "-c", "-b", dir_.file("passwd"), options_.user, options_.password},
                 &out) != 0) {
    throw std::runtime_error("mosquitto_passwd failed: " + out);
  }
  for (int attempt = 1;; ++attempt) {
    pickPorts(attempt);
    writeConfig();
    if (launch() == Launch::Running) return;
    if (attempt == kStartAttempts) {
      throw std::runtime_error("mosquitto found no free port pair in " +
                               std::to_string(kStartAttempts) + " attempts: " + log());
    }
  }
}

Mosquitto::~Mosquitto() { stop(); }

std::string Mosquitto::certUri() const { return "ssl://127.0.0.1:" + std::to_string(certPort_); }

std::string Mosquitto::passwordUri() const {
  return "ssl://127.0.0.1:" + std::to_string(passwordPort_);
}

std::string Mosquitto::clearUri() const { return "tcp://127.0.0.1:" + std::to_string(clearPort_); }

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
  if (options_.clearListener) {
    conf << "\nlistener " << clearPort_ << " 127.0.0.1\npassword_file " << dir_.file("passwd")
         << "\nallow_anonymous false\n";
  }
  if (!conf) throw std::runtime_error("cannot write the mosquitto configuration");
}

void Mosquitto::pickPorts(int attempt) {
  certPort_ = attempt == 1 && options_.firstCertPort != 0 ? options_.firstCertPort : freePort();
  do {
    passwordPort_ = freePort();
  } while (passwordPort_ == certPort_);
  if (!options_.clearListener) return;
  do {
    clearPort_ = freePort();
  } while (clearPort_ == certPort_ || clearPort_ == passwordPort_);
}

void Mosquitto::start() {
  if (running()) return;
  // A restart keeps its ports, since clients hold the broker's address; a port that another
  // process holds for a moment (a short outgoing connection) is waited for, a little.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (launch() == Launch::Running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("mosquitto cannot listen on its ports again: " + log());
}

Mosquitto::Launch Mosquitto::launch() {
  ChildProcess::Options opts;
  opts.logFile = dir_.file("stderr.log");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kProgram, "-c", dir_.file("mosquitto.conf")}, opts);
  // The listeners are ready once the broker logs that it runs; a TCP probe would only add
  // failed handshakes to the log. A broker that cannot bind exits at once.
  orvane::test::eventually(
      [&] { return !process_->running() || waitForLog("running", std::chrono::milliseconds(0)); },
      std::chrono::seconds(30), orvane::test::kSlowPoll);
  if (process_->running() && waitForLog("running", std::chrono::milliseconds(0))) {
    return Launch::Running;
  }
  const std::string why = process_->log() + currentLog();
  process_->stop();
  process_.reset();
  // Each attempt's own lines are told apart from the next one's.
  std::ofstream(dir_.file("mosquitto.log"), std::ios::app) << kStopMark << "\n";
  if (why.find("Address already in use") != std::string::npos) return Launch::PortTaken;
  throw std::runtime_error("mosquitto did not start: " + why);
}

void Mosquitto::stop() {
  if (!process_) return;
  process_->signal(SIGCONT);  // a frozen broker could not act on the stop
  process_->stop();
  process_.reset();
  // Later starts look for their own "running" line.
  std::ofstream(dir_.file("mosquitto.log"), std::ios::app) << kStopMark << "\n";
}

bool Mosquitto::running() const { return process_ && process_->running(); }

void Mosquitto::freeze() {
  if (process_) process_->signal(SIGSTOP);
}

void Mosquitto::resume() {
  if (process_) process_->signal(SIGCONT);
}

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

bool Mosquitto::publishFile(const std::string& topic, const std::string& path, bool lines,
                            std::string* output) const {
  std::string out;
  std::vector<std::string> argv{
      kPubTool,      "-h",       "127.0.0.1", "-p",           std::to_string(certPort_),
      "--cafile",    ca_.caCert, "--cert",    ca_.clientCert, "--key",
      ca_.clientKey, "-q",       "1",         "-t",           topic};
  int rc = 0;
  if (lines) {
    // mosquitto_pub reads lines from its standard input only.
    std::string command = "exec";
    for (const std::string& arg : argv) command += " '" + arg + "'";
    command += " -l < '" + path + "'";
    rc = runCommand({"/bin/sh", "-c", command}, &out, std::chrono::seconds(60));
  } else {
    argv.push_back("-f");
    argv.push_back(path);
    rc = runCommand(argv, &out, std::chrono::seconds(60));
  }
  if (output) *output = out;
  return rc == 0;
}

std::string Mosquitto::log() const {
  std::ifstream f(dir_.file("mosquitto.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Mosquitto::currentLog() const {
  const std::string all = log();
  const auto mark = all.rfind(kStopMark);
  return mark == std::string::npos ? all : all.substr(mark);
}

bool Mosquitto::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // Only what the current run wrote counts.
  return orvane::test::eventually([&] { return currentLog().find(text) != std::string::npos; },
                                  timeout, orvane::test::kSlowPoll);
}

}  // namespace testsupport
