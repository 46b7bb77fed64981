// The status command: the service's launch time, connection and login state, or in the
// extended mode whether each of its modules answers.
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class StatusCommand : public CommandInterface {
 public:
  explicit StatusCommand(const cxxopts::ParseResult& parseResult);

  // The display text of a "loginState"; an unknown state is shown unchanged.
  static std::string loginStateText(const std::string& state);
  // "Pending Login: ..." from the status answer's "keyLogin": whether an attempt runs or when
  // the next comes, and why the last one failed.
  static std::string pendingLoginLine(const Json::Value& pending);

 protected:
  void prepare() override;
  void step() override;

 private:
  // The basic answer as four lines at most; false when it lacks a needed member.
  static bool printStatus(const Json::Value& answer);
  // One line per part of the session the service reports (controller, push, tunnel): working,
  // trying, or DOWN with the reason.
  static void printParts(const Json::Value& parts);
  static void printModuleRow(const std::string& label, const Json::Value& answer);

  std::string mode_;
};

}  // namespace troubleshooting
