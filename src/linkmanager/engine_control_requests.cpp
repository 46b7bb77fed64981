/*
 * Turns an action number and its parameters into the JSON control for the engine. A static table
 * gives each supported action a command name, a request template and a fill function. build finds
 * the row, parses the envelope around the template, sets the tag as transaction id and lets the
 * fill function write the parameters over the template. Link creation and rule updates read the
 * parameters through Link first. The template is parsed afresh on each call, so no value carries
 * over to the next request.
 */
#include "linkmanager/engine_control_requests.h"

#include <stdexcept>
#include <string>

#include "engine/skiffen_control.h"
#include "linkmanager/link.h"
#include "runtime/actions/tap_actions.h"

namespace core {

namespace {

using Fill = void (*)(Json::Value& request, const Json::Value& params, std::uint64_t tag);

// The template must name the command itself, as build does not write "Command"; the fill for
// TurnTest sets it again because it discards the template.
struct CommandSpec {
  std::int32_t action;
  const char* command;
  const char* requestTemplate;  // the "Request" object every control of the command starts from
  Fill fill;
};

// A parameter copied unchanged; an absent one (or null parameters) gives JSON null.
Json::Value param(const Json::Value& params, const char* key) {
  return params.isMember(key) ? params[key] : Json::Value();
}

// Assigns even when the parameter is absent, so a template default such as "IP4":"" becomes null;
// a key that should be left out instead needs a test by the caller.
void copy(Json::Value& request, const Json::Value& params, const char* key) {
  request[key] = param(params, key);
}

void copyAs(Json::Value& request, const char* requestKey, const Json::Value& params,
            const char* paramKey) {
  request[requestKey] = param(params, paramKey);
}

template <std::size_t N>
void copyAll(Json::Value& request, const Json::Value& params, const char* const (&keys)[N]) {
  for (const char* key : keys) copy(request, params, key);
}

// Template keys not written here, such as MTU4 with 1410 and the empty Netmask, go out as they
// stand; the mask parameter goes to IP4PrefixLen.
void fillCreateTunnel(Json::Value& request, const Json::Value& params, std::uint64_t) {
  copyAs(request, "TunnelMode", params, "Mode");
  copyAs(request, "TapName", params, "Name");
  copy(request, params, "IP4");
  copyAs(request, "IP4PrefixLen", params, "mask");
  copyAll(request, params, {"IP6", "IP6_Prefix", "TunnelId", "RouteTable"});
  // Tested first so that these optional keys stay out of the request instead of appearing as null.
  if (!param(params, "dnsServerAddress").isNull()) copy(request, params, "dnsServerAddress");
  if (!param(params, "ServedRanges").isNull()) copy(request, params, "ServedRanges");
  // An absent gateway reads as false, and then none of the three gateway keys is written.
  if (params["gateway"].asBool()) {
    copyAs(request, "isGateway", params, "gateway");
    copyAll(request, params, {"interfaceName", "natDisabled"});
  }
}

void fillUpdateStaticRoute(Json::Value& request, const Json::Value& params, std::uint64_t) {
  copyAll(request, params, {"TunnelId", "RouteTable"});
  if (!param(params, "ServedRanges").isNull()) copy(request, params, "ServedRanges");
}

void fillCreateLink(Json::Value& request, const Json::Value& params, std::uint64_t) {
  copy(request, params, "TunnelId");
  const Link link = Link::fromJson(params);
  request["LinkId"] = link.id;
  // Appending to the template's arrays leaves them as [] when the link has no servers.
  for (const auto& server : link.stun) request["StunServers"].append(server);
  for (const auto& server : link.turn) request["TurnServers"].append(server.toEngineJson());
  request["TurnOnly"] = link.v2lan.forceRelay;
  // RouteTable is not in the template: the first append creates it, so a link without routes sends
  // no such key.
  for (const auto& route : link.routes) {
    Json::Value entry(Json::objectValue);
    entry["VIp"] = route.address;
    entry["IpPrefixLen"] = route.prefixLength;
    entry["ipv4"] = route.valid;
    request["RouteTable"].append(entry);
  }
  Json::Value& peer = request["PeerInfo"];
  peer["VIP4"] = link.remoteIpv4;
  peer["VIP6"] = link.remoteIpv6;
  // Without a fingerprint the template's empty FPR and CAS stay and CasDone is absent. With one,
  // CAS takes the text of the remote CAs, or is removed when there are none.
  if (!link.remoteFingerprint.empty()) {
    peer["FPR"] = link.remoteFingerprint;
    if (link.remoteCas.empty()) {
      peer.removeMember("CAS");
    } else {
      peer["CAS"] = link.remoteCas.text();
    }
    peer["CasDone"] = link.remoteCasDone;
  }
}

void fillUpdateRules(Json::Value& request, const Json::Value& params, std::uint64_t) {
  copy(request, params, "TunnelId");
  const Link link = Link::fromJson(params);
  request["LinkId"] = link.id;
  const V2lan& v2lan = link.v2lan;
  // A mesh or the same-user bypass opens both directions. Otherwise exactly one is open, set by
  // the role: an initiator gets AllowOutgoing true and AllowIncoming false, the other side the
  // reverse.
  const bool both = v2lan.mesh || v2lan.sameUserBypass;
  request["AllowOutgoing"] = both || link.initiator;
  request["AllowIncoming"] = both || !link.initiator;
  // Rules are flattened to one entry per custom service: two rules with two services each give
  // four entries, and a rule with none adds nothing.
  for (const auto& rule : v2lan.policy.rules) {
    for (const auto& service : rule.customServices) {
      Json::Value entry(Json::objectValue);
      entry["TransportId"] = service.transportId;
      // Only transports 6 (TCP) and 17 (UDP) carry a port range; for another, such as 1, the entry
      // holds TransportId alone.
      if (service.transportId == 6 || service.transportId == 17) {
        entry["PortFrom"] = service.portFrom;
        entry["PortTo"] = service.portTo;
      }
      request["Rules"].append(entry);
    }
  }
}

void fillUpdateMetadata(Json::Value& request, const Json::Value& params, std::uint64_t) {
  for (const auto& name : params.getMemberNames()) {
    // The parameters carry settings; they never rename the command.
    if (name == "Command") continue;
    request[name] = params[name];
  }
}

// The parameters become the whole request, so none of the template's defaults survive. Command has
// to be written after the assignment, which would otherwise wipe it or let the parameters choose
// it.
void fillTurnTest(Json::Value& request, const Json::Value& params, std::uint64_t) {
  request = params.isNull() ? Json::Value(Json::objectValue) : params;
  request["Command"] = "TurnTest";
}

void fillNatTest(Json::Value& request, const Json::Value& params, std::uint64_t tag) {
  copyAll(request, params, {"TunnelId", "RelayServer"});
  // The tag in decimal, 42 giving "42": the same number that build sets as the transaction id.
  request["TestId"] = std::to_string(tag);
}

// For commands that take no parameters: the template goes out as it is, and parameters that are
// given have no effect.
void fillNothing(Json::Value&, const Json::Value&, std::uint64_t) {}

// Makes a fill function from a list of keys. The lambda captures nothing, which lets it convert to
// the plain function pointer in CommandSpec.
#define ORVANE_COPY_FILL(name, ...)                                    \
  [](Json::Value& request, const Json::Value& params, std::uint64_t) { \
    static const char* const keys[] = {__VA_ARGS__};                   \
    copyAll(request, params, keys);                                    \
  }

// The first row with a matching action wins, so an action needs a single row. A template value is
// a default only for keys its fill function leaves alone: BlockLink has Block true here, yet sends
// null when the parameter is missing.
const CommandSpec kCommands[] = {
    {tap_action::kCreateTunnel, "CreateTunnel",
     R"({"Command":"CreateTunnel","IgnoredNetInterfaces":[],"OverlayId":"A0FB389","TunnelMode":"TAP","TapName":"","IP4":"","Netmask":"","IP6":"","MTU4":1410,"TunnelId":""})",
     fillCreateTunnel},
    {tap_action::kRemoveTunnel, "RemoveTunnel",
     R"({"Command":"RemoveTunnel","OverlayId":"A0FB389","TunnelId":""})",
     ORVANE_COPY_FILL(RemoveTunnel, "TunnelId")},
    {tap_action::kCreateLink, "CreateLink",
     R"({"Command":"CreateLink","LinkId":"","TurnServers":[],"StunServers":[],"PeerInfo":{"FPR":"","CAS":"","MAC":"","UID":""},"TunnelId":"","Rules":[]})",
     fillCreateLink},
    {tap_action::kRemoveLink, "RemoveLink", R"({"Command":"RemoveLink","TunnelId":"","LinkId":""})",
     ORVANE_COPY_FILL(RemoveLink, "TunnelId", "LinkId")},
    {tap_action::kQueryLinkStats, "QueryLinkStats",
     R"({"Command":"QueryLinkStats","TunnelId":"","LinkId":""})",
     ORVANE_COPY_FILL(QueryLinkStats, "TunnelId", "LinkId")},
    {tap_action::kBlockLink, "BlockLink",
     R"({"Command":"BlockLink","TunnelId":"","LinkId":"","Block": true})",
     ORVANE_COPY_FILL(BlockLink, "TunnelId", "LinkId", "Block")},
    {tap_action::kUpdateRules, "UpdateRules",
     R"({"Command":"UpdateRules","TunnelId":"","LinkId":"","Rules":[]})", fillUpdateRules},
    {tap_action::kSendData, "SendData",
     R"({"Command":"SendData","TunnelId":"","LinkId":"","Data": "encoded_string"})",
     ORVANE_COPY_FILL(SendData, "TunnelId", "LinkId", "Data")},
    {tap_action::kUpdateStaticRoute, "UpdateStaticRoute",
     R"({"Command":"UpdateStaticRoute","TunnelId":"","RouteTable":[]})", fillUpdateStaticRoute},
    {tap_action::kUpdateMetadata, "UpdateMetadata", R"({"Command":"UpdateMetadata"})",
     fillUpdateMetadata},
    {tap_action::kTurnTest, "TurnTest",
     R"({"Command":"TurnTest","TestId":"TestId","turn":{"Address":"","Secure":0,"Transport":"","User":"","Password":""},"Test":{"ThroughputSize":0,"ThroughputLoop":0,"ThroughputIgnore":0,"LatencySize":0,"LatencyLoop":0,"LatencyIgnore":0}})",
     fillTurnTest},
    {tap_action::kUpdateLinkRoutes, "UpdateLinkRoutes",
     R"({"Command":"UpdateLinkRoutes","TunnelId":"","LinkId":"","RouteTable":[]})",
     ORVANE_COPY_FILL(UpdateLinkRoutes, "TunnelId", "LinkId", "RouteTable")},
    {tap_action::kUpdateGwInterface, "UpdateGwInterface",
     R"({"Command":"UpdateGwInterface","TunnelId":""})",
     ORVANE_COPY_FILL(UpdateGwInterface, "TunnelId", "interfaceName", "natDisabled")},
    {tap_action::kSetDnsMapping, "SetDnsMapping", R"({"Command":"SetDnsMapping"})",
     ORVANE_COPY_FILL(SetDnsMapping, "TunnelId", "staticIp", "gwId", "realIp", "ipv4")},
    {tap_action::kNatTest, "NatTest", R"({"Command":"NatTest"})", fillNatTest},
    {tap_action::kGetDnsMapping, "GetDnsMapping", R"({"Command":"GetDnsMapping"})", fillNothing},
    {tap_action::kCancelTurnTest, "CancelTurnTest",
     R"({"Command":"CancelTurnTest","TestId":"TestId"})",
     ORVANE_COPY_FILL(CancelTurnTest, "TestId")},
    {tap_action::kSetDnsAddress, "SetDnsAddress", R"({"Command":"SetDnsAddress"})",
     ORVANE_COPY_FILL(SetDnsAddress, "fakePort", "port", "address")},
    {tap_action::kSetNamedDestinations, "SetNamedDestinations",
     R"({"Command":"SetNamedDestinations","Addresses":[]})",
     ORVANE_COPY_FILL(SetNamedDestinations, "Addresses")},
    {tap_action::kClearDnsMapping, "ClearDnsMapping", R"({"Command":"ClearDnsMapping"})",
     fillNothing},
    {tap_action::kInjectIcmpResponse, "InjectIcmpResponse",
     R"({"Command":"InjectIcmpResponse","TunnelId":"","Data":"encoded_string","Type":0,"Code":0})",
     ORVANE_COPY_FILL(InjectIcmpResponse, "TunnelId", "Data", "Type", "Code")},
};

#undef ORVANE_COPY_FILL

// The result points into the static table, so it stays valid after the call; nullptr means that
// the action has no command.
const CommandSpec* findSpec(std::int32_t action) {
  for (const auto& spec : kCommands) {
    if (spec.action == action) return &spec;
  }
  return nullptr;
}

}  // namespace

const char* EngineControlRequests::commandName(std::int32_t action) {
  const CommandSpec* spec = findSpec(action);
  return spec ? spec->command : nullptr;
}

Json::Value EngineControlRequests::build(std::int32_t action, std::uint64_t tag,
                                         const Json::Value& params) {
  const CommandSpec* spec = findSpec(action);
  if (spec == nullptr) {
    throw std::invalid_argument("no engine command for action " + std::to_string(action));
  }
  // Null passes as "no parameters"; an array or a scalar is refused here, because the fill
  // functions look keys up by name.
  if (!params.isNull() && !params.isObject()) {
    throw std::invalid_argument(std::string(spec->command) +
                                ": the parameters are not a JSON object");
  }
  // The envelope is assembled as text: the template closes its own brace, and the final "}}"
  // closes ORVANE and the outer object. TransactionId 0 only holds the place until the tag is set.
  skiffen::SkiffenControl control(std::string(R"({"ORVANE":{"ProtocolVersion":6,"TransactionId":0,)"
                                              R"("ControlType":"SkiffenRequest","Request":)") +
                                  spec->requestTemplate + "}}");
  control.SetTransactionId(tag);
  spec->fill(control.GetRequest(), params, tag);
  // A request carries no "Response" part.
  control.GetResponse() = Json::Value();
  return control.ToJson();
}

}  // namespace core
