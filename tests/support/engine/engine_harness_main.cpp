// engine_harness: runs one tunnel engine for end-to-end tests. Control requests arrive as
// one JSON object per line (a request part such as {"Command": "CreateTunnel", ...} or a
// whole "ORVANE" envelope) on standard input or the file named by --control (a FIFO); every
// answer and notification the engine delivers is printed as one JSON line on standard
// output or appended to the file named by --events. Log lines go to standard error.
// Ends, shutting the engine down, at end of input, on {"Command": "Quit"} or on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <json/json.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "engine/links/link_bundle.h"
#include "engine/process_memory.h"
#include "engine/quon_controller_dispatch.h"
#include "engine/quon_controller_link.h"
#include "engine/skiffen.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

class LineLink : public skiffen::QuonControllerLink {
 public:
  explicit LineLink(int fd) : fd(fd) {}
  void Deliver(const Json::Value& control) override {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, control) + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void SetDispatch(skiffen::QuonControllerDispatch* d) override { dispatch = d; }
  skiffen::QuonControllerDispatch* dispatch = nullptr;

 private:
  int fd;
  std::mutex mutex;
};

Json::Value Envelope(const Json::Value& line, uint64_t& counter) {
  if (line.isMember("ORVANE")) return line;
  Json::Value envelope;
  Json::Value& header = envelope["ORVANE"];
  const uint64_t id = line.isMember("TransactionId") ? line["TransactionId"].asUInt64() : ++counter;
  header["ProtocolVersion"] = 6;
  header["TransactionId"] = Json::UInt64(id);
  header["ControlType"] = "SkiffenRequest";
  header["Request"] = line;
  header["Request"]["TransactionId"] = Json::UInt64(id);
  return envelope;
}

}  // namespace

int main(int argc, char** argv) {
  skiffen::ProcessMemory::LimitArenas();  // before any thread, as the service does
  std::string controlPath;
  std::string eventsPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--control") == 0) controlPath = argv[i + 1];
    if (std::strcmp(argv[i], "--events") == 0) eventsPath = argv[i + 1];
  }
  auto logger = spdlog::stderr_logger_mt("engine");
  spdlog::set_default_logger(logger);
  // A developer's tool: it shows the engine's steps at debug too, as the tunnel benches read
  // them (the path-MTU discovery's start and result).
  spdlog::set_level(spdlog::level::debug);
#ifdef ORVANE_TEST_UNCHECKED_PEER
  if (const char* skip = getenv("ORVANE_TEST_SKIP_OUTBOUND_CHECK"); skip && *skip == '1') {
    skiffen::PacketFilter::SkipOutboundChecksForTest(true);
  }
#endif
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int out = eventsPath.empty()
                      ? STDOUT_FILENO
                      : ::open(eventsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int in = controlPath.empty() ? STDIN_FILENO : ::open(controlPath.c_str(), O_RDONLY);
  if (out < 0 || in < 0) {
    std::perror("engine_harness: open");
    return 2;
  }
  LineLink link(out);
  uint64_t counter = 1u << 20;
  {
    skiffen::Skiffen engine;
    engine.Start(&link);
    std::string pending;
    char buffer[65536];
    bool quit = false;
    while (!quit && !stopRequested) {
      pollfd p{in, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready <= 0) continue;
      const ssize_t n = ::read(in, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string text = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json::Value line;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
        if (!parser->parse(text.data(), text.data() + text.size(), &line, &errors) ||
            !line.isObject()) {
          SPDLOG_WARN("engine_harness: bad control line: {}", errors);
          continue;
        }
        if (line["Command"].asString() == "Quit") {
          quit = true;
          break;
        }
        (*link.dispatch)(Envelope(line, counter));
      }
    }
    engine.Shutdown();
  }
  spdlog::info("engine_harness: done");
  return 0;
}
