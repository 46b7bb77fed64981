// Test stand-ins around the control dispatcher: a facade that records every command it is
// given and fails on demand, a controller link that records what the engine delivers, and a
// capture of the engine's log lines.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>
#include <spdlog/common.h>

#include "engine/quon_controller_link.h"
#include "engine/skiffen_dispatch_interface.h"

namespace skiffen::test {

class RecordingFacade : public SkiffenDispatchInterface {
 public:
  struct Call {
    std::string operation;
    Json::Value request;         // null for operations that take none
    uint64_t transactionId = 0;  // deferred operations: the control handed in
  };

  // Operations named here throw a SysException with failureText.
  std::set<std::string> failing;
  std::string failureText = "facade failure";
  // What data operations write into their message.
  Json::Value message = Json::Value(Json::objectValue);
  std::vector<Call> calls;

  void CreateTunnel(const Json::Value& request, Json::Value& out) override;
  void CreateLink(const Json::Value& request, SkiffenControl& control) override;
  void InjectFrame(const Json::Value& request) override;
  void QueryLinkStats(const Json::Value& request, Json::Value& out) override;
  void RemoveTunnel(const Json::Value& request) override;
  void RemoveLink(const Json::Value& request) override;
  void SendData(const Json::Value& request) override;
  void SetControllerLink(QuonControllerLink* link) override;
  void UpdateStaticRoute(const Json::Value& request) override;
  void BlockLink(const Json::Value& request) override;
  void UpdateRules(const Json::Value& request) override;
  void UpdateMetadata(const Json::Value& request) override;
  void TurnTest(const Json::Value& request, SkiffenControl& control) override;
  void CancelTurnTest(const Json::Value& request) override;
  void UpdateLinkRoutes(const Json::Value& request) override;
  void UpdateGwInterface(const Json::Value& request) override;
  void SetDnsMapping(const Json::Value& request) override;
  void SetDnsAddress(const Json::Value& request) override;
  void SetNamedDestinations(const Json::Value& request) override;
  void RemoveDnsMapping(const Json::Value& request) override;
  void GetDnsMapping(Json::Value& out) override;
  void ClearDnsMapping() override;
  void NatTest(const Json::Value& request, SkiffenControl& control) override;
  void InjectIcmpResponse(const Json::Value& request) override;

 private:
  void Record(const char* operation, const Json::Value& request, uint64_t id = 0);
};

class RecordingLink : public QuonControllerLink {
 public:
  void Deliver(const Json::Value& control) override;
  void SetDispatch(QuonControllerDispatch* dispatch) override { this->dispatch = dispatch; }
  std::vector<Json::Value> Delivered() const;

  QuonControllerDispatch* dispatch = nullptr;
  bool throwOnDeliver = false;

 private:
  mutable std::mutex mutex;
  std::vector<Json::Value> delivered;
};

// Adds a recording sink to spdlog's default logger for its lifetime.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    std::string function;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // Every captured line joined, for "never contains" checks.
  std::string All() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink;
  spdlog::level::level_enum previousLevel;
};

}  // namespace skiffen::test
