#include "service/service_options.h"

#include <spdlog/spdlog.h>

#include <cxxopts.hpp>

#include "runtime/console_sink.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

constexpr const char* kServerAddressVariable = "ORVANE_SERVER_ADDRESS";
constexpr const char* kNoIpv6Variable = "ORVANE_NO_IPV6";

cxxopts::Options declareOptions() {
  cxxopts::Options options("controller", "Kyvo Controller");
  options.add_options()                                                   //
      ("help", "Show help and exit")                                      //
      ("ServerAddress", "Server Address", cxxopts::value<std::string>())  //
      ("loginKey", "headless login key", cxxopts::value<std::string>())   //
      ("monitor", "internal monitoring", cxxopts::value<int>())           //
      ("noIpv6", "no ipv6")                                               //
      ("version", "Client version");
  return options;
}

// Help, version and option errors go to the console as they are, with no time or level: they
// answer the person (or help2man, which makes the manual page from them) who ran the command.
// Run by systemd, they reach the journal at information level.
spdlog::logger& answerLog() {
  static const auto log = [] {
    auto logger = std::make_shared<spdlog::logger>("options", ConsoleSink::create());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
  }();
  return *log;
}

ServiceOptions exitWith(int code) {
  ServiceOptions result;
  result.role = ServiceOptions::Role::Exit;
  result.exitCode = code;
  return result;
}

}  // namespace

ServiceOptions ServiceOptions::parse(int argc, const char* const* argv) {
  cxxopts::Options options = declareOptions();
  cxxopts::ParseResult parsed;
  try {
    parsed = options.parse(argc, argv);
    // Words that are no option would be dropped without a word; they are refused instead.
    if (!parsed.unmatched().empty()) {
      throw cxxopts::exceptions::exception("Unexpected argument '" + parsed.unmatched().front() +
                                           "'");
    }
  } catch (const cxxopts::exceptions::exception& e) {
    answerLog().info("{} {}\n", e.what(), options.help());
    return exitWith(-1);
  }
  if (parsed.count("help")) {
    answerLog().info(options.help());
    return exitWith(0);
  }
  if (parsed.count("version")) {
    answerLog().info(kVersionText);
    return exitWith(0);
  }

  ServiceOptions result;
  if (parsed.count("ServerAddress")) {
    result.overrides[config::kServerConnection][config::kServerAddress] =
        parsed["ServerAddress"].as<std::string>();
  }
  const std::string serverAddress = CoreUtils::getEnv(kServerAddressVariable);
  if (!serverAddress.empty()) {
    result.overrides[config::kServerConnection][config::kServerAddress] = serverAddress;
  }
  // The option sets the flag whatever value it is given; the variable only as exactly "TRUE".
  if (parsed.count("noIpv6") || CoreUtils::getEnv(kNoIpv6Variable) == "TRUE") {
    result.overrides[config::kLinkManager][config::kNoIpv6] = true;
  }
  if (parsed.count("monitor")) {
    result.role = Role::Watchdog;
    result.monitorPid = parsed["monitor"].as<int>();
    return result;
  }
  if (parsed.count("loginKey")) result.loginKey = parsed["loginKey"].as<std::string>();
  return result;
}

}  // namespace core
