// skiffen::ControlDispatch: reads each control request, runs the command it names on the engine
// facade and sends the answer back through the controller link.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <json/json.h>
#include <spdlog/common.h>

#include "engine/quon_controller_dispatch.h"
#include "engine/quon_controller_link.h"
#include "engine/skiffen_control.h"
#include "engine/skiffen_dispatch_interface.h"

namespace skiffen {

class ControlDispatch : public QuonControllerDispatch {
 public:
  ControlDispatch();

  // Never lets a std::exception out: every failure is logged, and answered whenever the
  // request's transaction id can be read, so no controller task waits for ever.
  void operator()(const Json::Value& control) override;
  void SetControllerLink(QuonControllerLink* link) override { controllerLink = link; }
  // The facade that runs the commands; set once, before the first request.
  void SetDispatchInterface(SkiffenDispatchInterface* facade) { dispatch = facade; }

 private:
  // Status commands answer a fixed text, data commands the JSON the facade wrote, deferred
  // commands are answered later by the facade (here only when they fail to start).
  enum class Kind { kStatus, kData, kDeferred };
  using Call = std::function<void(SkiffenDispatchInterface&, SkiffenControl&, Json::Value&)>;
  struct Command {
    Kind kind;
    std::string logName;  // "skiffen::ControlDispatch::<command>": the name its failures log under
    Call call;
    std::string success;
    std::string failure;
    spdlog::level::level_enum failureLevel;
    Json::Value initialAnswer;  // data commands: the answer object before the call
  };

  void Run(const Command& command, SkiffenControl& control);
  // Logs a failed command: failure (the command's own text, or empty) and the reason.
  static void LogCommandFailure(const Command& command, const std::string& failure,
                                const std::exception& e, const SkiffenControl& control);
  void RunStatus(const Command& command, SkiffenControl& control);
  void RunData(const Command& command, SkiffenControl& control);
  void RunDeferred(const Command& command, SkiffenControl& control);
  void AnswerFailure(SkiffenControl& control, const std::string& text);
  void AnswerMalformed(const Json::Value& envelope, const std::string& reason);
  void Deliver(const Json::Value& envelope);
  SkiffenDispatchInterface& Facade();

  std::map<std::string, Command> commands;
  SkiffenDispatchInterface* dispatch = nullptr;
  QuonControllerLink* controllerLink = nullptr;
};

}  // namespace skiffen
