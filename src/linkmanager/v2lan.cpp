/*
 * Reads a virtual network from JSON, writes it back under the same member names, and can turn it
 * in place into the other end's view. The access policies are converted by policy::Policy.
 */
#include "linkmanager/v2lan.h"

namespace core {

V2lan V2lan::fromJson(const Json::Value& json) {
  V2lan v2lan;
  v2lan.v2lanId = json["v2lanId"].asString();
  v2lan.name = json["name"].asString();
  v2lan.pushId = json["pushId"].asString();
  v2lan.mesh = json["mesh"].asBool();
  v2lan.sameUserBypass = json["sameUserBypass"].asBool();
  v2lan.policy = policy::Policy::fromJson(json["policy"]);
  for (const auto& entry : json["policies"]) {
    // With no policies the member is left out altogether; fromJson then iterates a null value and
    // gets the same empty list.
    v2lan.policies.push_back(policy::Policy::fromJson(entry));
  }
  const Json::Value& settings = json["settings"];
  if (!settings.isNull()) {
    if (!settings["forceRelay"].isNull()) v2lan.forceRelay = settings["forceRelay"].asBool();
    if (!settings["keepConnected"].isNull()) {
      v2lan.keepConnected = settings["keepConnected"].asBool();
    }
  }
  return v2lan;
}

Json::Value V2lan::toJson() const {
  Json::Value json(Json::objectValue);
  json["v2lanId"] = v2lanId;
  json["name"] = name;
  json["mesh"] = mesh;
  json["sameUserBypass"] = sameUserBypass;
  json["pushId"] = pushId;
  json["policy"] = policy.toJson();
  for (const auto& entry : policies) json["policies"].append(entry.toJson());
  json["settings"]["forceRelay"] = forceRelay;
  json["settings"]["keepConnected"] = keepConnected;
  return json;
}

void V2lan::reverse() {
  policy.swapContexts();
  // Clearing happens in place, so a caller that still needs its own end's rules must reverse a
  // copy.
  if (!mesh) policy.clearRules();
}

}  // namespace core
