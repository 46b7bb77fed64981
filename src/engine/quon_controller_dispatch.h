// skiffen::QuonControllerDispatch: the engine's entry point for control requests, as the
// controller (the engine interface module; see quon_controller_link.h) sees it.
#pragma once

#include <json/json.h>

namespace skiffen {

class QuonControllerLink;

class QuonControllerDispatch {
 public:
  virtual ~QuonControllerDispatch() = default;
  // Handles one envelope synchronously; an immediate answer is delivered before it returns.
  virtual void operator()(const Json::Value& control) = 0;
  virtual void SetControllerLink(QuonControllerLink* link) = 0;
};

}  // namespace skiffen
