// core::V2lan: the virtual network a link belongs to, with its access policy and settings, and
// its JSON form.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "linkmanager/policy.h"

namespace core {

class V2lan {
 public:
  // A missing member reads as empty text or false; throws as policy::Policy::fromJson.
  static V2lan fromJson(const Json::Value& json);
  Json::Value toJson() const;
  // Turns this into the v2lan as the other end of a link sees it: source and target contexts
  // exchanged and, unless the network is a mesh, no rules.
  void reverse();

  std::string v2lanId;
  std::string name;
  bool mesh = false;
  bool sameUserBypass = false;
  std::string pushId;  // the v2lan's push topic
  policy::Policy policy;
  std::vector<policy::Policy> policies;
  bool forceRelay = false;     // "settings"."forceRelay"
  bool keepConnected = false;  // "settings"."keepConnected"
};

}  // namespace core
