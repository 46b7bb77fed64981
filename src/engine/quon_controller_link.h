// skiffen::QuonControllerLink: the controller's side of the control protocol, through which
// the engine delivers answers and notifications.
//
// In the engine's names (QuonControllerLink, QuonControllerDispatch, controllerLink) the
// "controller" is whatever drives the engine: in the service, the engine interface module
// core::SkiffenInterface. It is not the organisation's controller, the server that the Server
// module talks to, nor core::ControllerModule, the base class of every module.
#pragma once

#include <json/json.h>

namespace skiffen {

class QuonControllerDispatch;

class QuonControllerLink {
 public:
  virtual ~QuonControllerLink() = default;
  // Takes one answer or notification envelope. Called from the control thread and from
  // engine threads at once; must not call back into the engine.
  virtual void Deliver(const Json::Value& control) = 0;
  // Tells the controller where its requests go from now on.
  virtual void SetDispatch(QuonControllerDispatch* dispatch) = 0;
};

}  // namespace skiffen
