// skiffen::SkiffenDispatchInterface: the engine's commands as the dispatcher calls them; the
// engine facade implements it. Every operation reports failure by throwing a std::exception.
#pragma once

#include <json/json.h>

namespace skiffen {

class QuonControllerLink;
class SkiffenControl;

class SkiffenDispatchInterface {
 public:
  virtual ~SkiffenDispatchInterface() = default;
  // `message` is the answer's "Message" member for the commands that return data.
  virtual void CreateTunnel(const Json::Value& request, Json::Value& message) = 0;
  // Deferred commands keep a copy of `control` and answer it later from another thread.
  virtual void CreateLink(const Json::Value& request, SkiffenControl& control) = 0;
  virtual void InjectFrame(const Json::Value& request) = 0;
  virtual void QueryLinkStats(const Json::Value& request, Json::Value& message) = 0;
  virtual void RemoveTunnel(const Json::Value& request) = 0;
  virtual void RemoveLink(const Json::Value& request) = 0;
  virtual void SendData(const Json::Value& request) = 0;
  virtual void SetControllerLink(QuonControllerLink* link) = 0;
  virtual void UpdateStaticRoute(const Json::Value& request) = 0;
  virtual void BlockLink(const Json::Value& request) = 0;
  virtual void UpdateRules(const Json::Value& request) = 0;
  virtual void UpdateMetadata(const Json::Value& request) = 0;
  virtual void TurnTest(const Json::Value& request, SkiffenControl& control) = 0;
  virtual void CancelTurnTest(const Json::Value& request) = 0;
  virtual void UpdateLinkRoutes(const Json::Value& request) = 0;
  virtual void UpdateGwInterface(const Json::Value& request) = 0;
  virtual void SetDnsMapping(const Json::Value& request) = 0;
  virtual void SetDnsAddress(const Json::Value& request) = 0;
  // {"Addresses": [address texts]}: the organisation's device addresses, for every tunnel.
  virtual void SetNamedDestinations(const Json::Value& request) = 0;
  virtual void RemoveDnsMapping(const Json::Value& request) = 0;
  virtual void GetDnsMapping(Json::Value& message) = 0;
  virtual void ClearDnsMapping() = 0;
  virtual void NatTest(const Json::Value& request, SkiffenControl& control) = 0;
  virtual void InjectIcmpResponse(const Json::Value& request) = 0;
};

}  // namespace skiffen
