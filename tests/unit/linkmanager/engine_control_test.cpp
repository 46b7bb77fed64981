// The engine control request of every action of the engine interface module, written from the
// CBT's parameters: one golden table, plus the envelope and the refused inputs.
#include "linkmanager/engine_control_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/skiffen_control.h"
#include "runtime/json_utils.h"
#include "support/json_text.h"

namespace {

using core::EngineControlRequests;

constexpr std::uint64_t kTag = 42;

Json::Value parse(const std::string& text) { return testsupport::parseJson(text); }

std::string text(const Json::Value& value) { return testsupport::oneLineJson(value); }

struct RequestCase {
  const char* name;
  std::int32_t action;
  const char* params;   // JSON text of the CBT's parameters
  const char* request;  // expected "Request" object, one line, members sorted
};

const RequestCase kCases[] = {
    {"CreateTunnelGateway", 102,
     R"({"Mode":"TUN","Name":"orv0","IP4":"100.64.0.5","mask":24,"IP6":"fd00::5","IP6_Prefix":64,)"
     R"("TunnelId":"T1","RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":8,"ipv4":true}],)"
     R"("dnsServerAddress":"100.100.100.101","gateway":true,"interfaceName":"eth0","natDisabled":false})",
     R"({"Command":"CreateTunnel","IP4":"100.64.0.5","IP4PrefixLen":24,"IP6":"fd00::5","IP6_Prefix":64,)"
     R"("IgnoredNetInterfaces":[],"MTU4":1410,"Netmask":"","OverlayId":"A0FB389",)"
     R"("RouteTable":[{"IpPrefixLen":8,"VIp":"10.0.0.0","ipv4":true}],"TapName":"orv0","TransactionId":42,)"
     R"("TunnelId":"T1","TunnelMode":"TUN","dnsServerAddress":"100.100.100.101","interfaceName":"eth0",)"
     R"("isGateway":true,"natDisabled":false})"},
    // Absent parameters become null (also "Mode": no "TAP" default); a device that is no
    // gateway sends no gateway members; a null DNS address is left out.
    {"CreateTunnelAbsentParameters", 102,
     R"({"TunnelId":"T1","gateway":false,"interfaceName":"eth0","natDisabled":true,"dnsServerAddress":null})",
     R"({"Command":"CreateTunnel","IP4":null,"IP4PrefixLen":null,"IP6":null,"IP6_Prefix":null,)"
     R"("IgnoredNetInterfaces":[],"MTU4":1410,"Netmask":"","OverlayId":"A0FB389","RouteTable":null,)"
     R"("TapName":null,"TransactionId":42,"TunnelId":"T1","TunnelMode":null})"},
    {"RemoveTunnel", 104, R"({"TunnelId":"T1"})",
     R"({"Command":"RemoveTunnel","OverlayId":"A0FB389","TransactionId":42,"TunnelId":"T1"})"},
    {"RemoveTunnelNullParameters", 104, "null",
     R"({"Command":"RemoveTunnel","OverlayId":"A0FB389","TransactionId":42,"TunnelId":null})"},
    // An initiating link: no peer data yet.
    {"CreateLinkInitiator", 106,
     R"({"TunnelId":"T1","LinkId":"L1","LinkRemoteIpv4":"100.64.0.9","LinkRemoteIpv6":"fd00::9",)"
     R"("stun":["stun.example:3478"],"turn":[{"host":"t:443","username":"u","password":"p","secure":true,"transport":"tcp"}],)"
     R"("gatewayIps":[{"from":"10.0.0.0","to":"10.0.0.255"}],)"
     R"("RouteTable":[{"VIp":"192.168.0.0","IpPrefixLen":16,"ipv4":true}],"v2lan":{"settings":{"forceRelay":true}}})",
     R"({"Command":"CreateLink","LinkId":"L1",)"
     R"("PeerInfo":{"CAS":"","FPR":"","MAC":"","UID":"","VIP4":"100.64.0.9","VIP6":"fd00::9"},)"
     R"("RouteTable":[{"IpPrefixLen":24,"VIp":"10.0.0.0","ipv4":true},{"IpPrefixLen":16,"VIp":"192.168.0.0","ipv4":true}],)"
     R"("Rules":[],"StunServers":["stun.example:3478"],"TransactionId":42,"TunnelId":"T1","TurnOnly":true,)"
     R"("TurnServers":[{"Address":"t:443","Password":"p","Secure":true,"Transport":"tcp","User":"u"}]})"},
    {"CreateLinkFingerprintWithoutCandidates", 106,
     R"({"TunnelId":"T1","LinkId":"L2","LinkRemoteFingerprint":"F","LinkRemoteCasDone":true})",
     R"({"Command":"CreateLink","LinkId":"L2",)"
     R"("PeerInfo":{"CasDone":true,"FPR":"F","MAC":"","UID":"","VIP4":"","VIP6":""},)"
     R"("Rules":[],"StunServers":[],"TransactionId":42,"TunnelId":"T1","TurnOnly":false,"TurnServers":[]})"},
    {"CreateLinkFingerprintAndCandidates", 106,
     R"({"TunnelId":"T1","LinkId":"L3","LinkRemoteFingerprint":"F","LinkRemoteCas":"C","LinkRemoteCasDone":false})",
     R"({"Command":"CreateLink","LinkId":"L3",)"
     R"("PeerInfo":{"CAS":"C","CasDone":false,"FPR":"F","MAC":"","UID":"","VIP4":"","VIP6":""},)"
     R"("Rules":[],"StunServers":[],"TransactionId":42,"TunnelId":"T1","TurnOnly":false,"TurnServers":[]})"},
    {"RemoveLink", 107, R"({"TunnelId":"T1","LinkId":"L1"})",
     R"({"Command":"RemoveLink","LinkId":"L1","TransactionId":42,"TunnelId":"T1"})"},
    {"QueryLinkStatsNullParameters", 108, "null",
     R"({"Command":"QueryLinkStats","LinkId":null,"TransactionId":42,"TunnelId":null})"},
    {"BlockLinkCopiesOnlyItsMembers", 109,
     R"({"TunnelId":"T1","LinkId":"L1","Block":false,"PeerBlock":true})",
     R"({"Block":false,"Command":"BlockLink","LinkId":"L1","TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateRulesInitiatorOfPlainV2lan", 110,
     R"({"TunnelId":"T1","LinkId":"L1","initiator":true,"v2lan":{"mesh":false,"policy":{"rules":[)"
     R"({"customNetworkServices":[{"transportId":6,"portFrom":80,"portTo":443},{"transportId":1,"portFrom":0,"portTo":0}],)"
     R"("predefinedNetworkServices":["HTTP"]},)"
     R"({"customNetworkServices":[{"transportId":17,"portFrom":53,"portTo":53}]}]}}})",
     R"({"AllowIncoming":false,"AllowOutgoing":true,"Command":"UpdateRules","LinkId":"L1",)"
     R"("Rules":[{"PortFrom":80,"PortTo":443,"TransportId":6},{"TransportId":1},{"PortFrom":53,"PortTo":53,"TransportId":17}],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateRulesAnswererOfPlainV2lan", 110,
     R"({"TunnelId":"T1","LinkId":"L1","initiator":false,"v2lan":{}})",
     R"({"AllowIncoming":true,"AllowOutgoing":false,"Command":"UpdateRules","LinkId":"L1","Rules":[],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateRulesMeshAllowsBoth", 110,
     R"({"TunnelId":"T1","LinkId":"L1","initiator":false,"v2lan":{"mesh":true}})",
     R"({"AllowIncoming":true,"AllowOutgoing":true,"Command":"UpdateRules","LinkId":"L1","Rules":[],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateRulesSameUserBypassAllowsBoth", 110,
     R"({"TunnelId":"T1","LinkId":"L1","initiator":true,"v2lan":{"sameUserBypass":true}})",
     R"({"AllowIncoming":true,"AllowOutgoing":true,"Command":"UpdateRules","LinkId":"L1","Rules":[],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"SendData", 111, R"({"TunnelId":"T1","LinkId":"L1","Data":"4500"})",
     R"({"Command":"SendData","Data":"4500","LinkId":"L1","TransactionId":42,"TunnelId":"T1"})"},
    {"SendDataWithoutData", 111, R"({"TunnelId":"T1","LinkId":"L1"})",
     R"({"Command":"SendData","Data":null,"LinkId":"L1","TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateStaticRoute", 113,
     R"({"TunnelId":"T1","RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":8,"ipv4":true}],"x":1})",
     R"({"Command":"UpdateStaticRoute","RouteTable":[{"IpPrefixLen":8,"VIp":"10.0.0.0","ipv4":true}],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateMetadataCopiesEveryMemberButTheCommand", 114,
     R"({"LinkConcurrentAIO":3,"TestWaitTime":10000,"Command":"RemoveTunnel"})",
     R"({"Command":"UpdateMetadata","LinkConcurrentAIO":3,"TestWaitTime":10000,"TransactionId":42})"},
    {"TurnTestIsTheParameters", 115,
     R"({"TestId":"t-1","turn":{"Address":"t:443","Secure":1,"Transport":"tcp","User":"u","Password":"p"},)"
     R"("Test":{"ThroughputSize":1000,"ThroughputLoop":100,"ThroughputIgnore":10,"LatencySize":100,"LatencyLoop":100,"LatencyIgnore":10}})",
     R"({"Command":"TurnTest","Test":{"LatencyIgnore":10,"LatencyLoop":100,"LatencySize":100,"ThroughputIgnore":10,)"
     R"("ThroughputLoop":100,"ThroughputSize":1000},"TestId":"t-1",)"
     R"("turn":{"Address":"t:443","Password":"p","Secure":1,"Transport":"tcp","User":"u"}})"},
    {"TurnTestNullParameters", 115, "null", R"({"Command":"TurnTest"})"},
    {"UpdateLinkRoutes", 116,
     R"({"TunnelId":"T1","LinkId":"L1","RouteTable":[{"VIp":"10.1.0.0","IpPrefixLen":16,"ipv4":true}]})",
     R"({"Command":"UpdateLinkRoutes","LinkId":"L1","RouteTable":[{"IpPrefixLen":16,"VIp":"10.1.0.0","ipv4":true}],)"
     R"("TransactionId":42,"TunnelId":"T1"})"},
    {"UpdateGwInterface", 117, R"({"TunnelId":"T1","interfaceName":"eth1","natDisabled":true})",
     R"({"Command":"UpdateGwInterface","TransactionId":42,"TunnelId":"T1","interfaceName":"eth1","natDisabled":true})"},
    {"UpdateGwInterfaceAbsentParameters", 117, R"({"TunnelId":"T1"})",
     R"({"Command":"UpdateGwInterface","TransactionId":42,"TunnelId":"T1","interfaceName":null,"natDisabled":null})"},
    {"SetDnsMapping", 118,
     R"({"TunnelId":"T1","staticIp":"100.80.0.1","gwId":"g","realIp":"10.0.0.5","ipv4":true})",
     R"({"Command":"SetDnsMapping","TransactionId":42,"TunnelId":"T1","gwId":"g","ipv4":true,)"
     R"("realIp":"10.0.0.5","staticIp":"100.80.0.1"})"},
    {"NatTestIdIsTheTag", 119, R"({"TunnelId":"T1","RelayServer":"relay.example:443"})",
     R"({"Command":"NatTest","RelayServer":"relay.example:443","TestId":"42","TransactionId":42,"TunnelId":"T1"})"},
    {"GetDnsMapping", 120, R"({"TunnelId":"T1"})",
     R"({"Command":"GetDnsMapping","TransactionId":42})"},
    {"CancelTurnTest", 121, R"({"TestId":"t-1"})",
     R"({"Command":"CancelTurnTest","TestId":"t-1","TransactionId":42})"},
    {"CancelTurnTestWithoutId", 121, "{}",
     R"({"Command":"CancelTurnTest","TestId":null,"TransactionId":42})"},
    {"SetDnsAddress", 122, R"({"address":"100.64.0.5","port":53,"fakePort":5353})",
     R"({"Command":"SetDnsAddress","TransactionId":42,"address":"100.64.0.5","fakePort":5353,"port":53})"},
    {"ClearDnsMapping", 124, "null", R"({"Command":"ClearDnsMapping","TransactionId":42})"},
    {"InjectIcmpResponse", 125, R"({"TunnelId":"T1","Data":"4500","Type":3,"Code":10})",
     R"({"Code":10,"Command":"InjectIcmpResponse","Data":"4500","TransactionId":42,"TunnelId":"T1","Type":3})"},
    {"InjectIcmpResponseAbsentParameters", 125, R"({"TunnelId":"T1"})",
     R"({"Code":null,"Command":"InjectIcmpResponse","Data":null,"TransactionId":42,"TunnelId":"T1","Type":null})"},
};

class EngineControlTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(EngineControlTest, WritesTheGoldenRequest) {
  const RequestCase& c = GetParam();
  const Json::Value control = EngineControlRequests::build(c.action, kTag, parse(c.params));
  const Json::Value& header = control["ORVANE"];
  EXPECT_EQ(control.size(), 1u);
  EXPECT_EQ(header.getMemberNames(),
            (std::vector<std::string>{"ControlType", "ProtocolVersion", "Request", "TransactionId"}));
  EXPECT_EQ(header["ProtocolVersion"].asInt(), 6);
  EXPECT_EQ(header["TransactionId"].asUInt64(), kTag);
  EXPECT_EQ(header["ControlType"], "SkiffenRequest");
  EXPECT_EQ(text(header["Request"]), c.request);
  // The engine reads what was written.
  const skiffen::SkiffenControl read(control);
  EXPECT_EQ(read.GetTransactionId(), kTag);
  EXPECT_EQ(read.GetControlType(), skiffen::SkiffenControl::kRequest);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineControlTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineControl, EveryEngineActionHasItsCommand) {
  const std::pair<std::int32_t, const char*> commands[] = {
      {102, "CreateTunnel"},      {104, "RemoveTunnel"},       {106, "CreateLink"},
      {107, "RemoveLink"},        {108, "QueryLinkStats"},     {109, "BlockLink"},
      {110, "UpdateRules"},       {111, "SendData"},           {113, "UpdateStaticRoute"},
      {114, "UpdateMetadata"},    {115, "TurnTest"},           {116, "UpdateLinkRoutes"},
      {117, "UpdateGwInterface"}, {118, "SetDnsMapping"},      {119, "NatTest"},
      {120, "GetDnsMapping"},     {121, "CancelTurnTest"},     {122, "SetDnsAddress"},
      {124, "ClearDnsMapping"},   {125, "InjectIcmpResponse"},
  };
  for (const auto& [action, command] : commands) {
    ASSERT_NE(EngineControlRequests::commandName(action), nullptr) << action;
    EXPECT_STREQ(EngineControlRequests::commandName(action), command);
    EXPECT_EQ(
        EngineControlRequests::build(action, kTag, Json::Value())["ORVANE"]["Request"]["Command"],
        command)
        << action;
  }
  for (std::int32_t action : {101, 103, 105, 112, 123, 126, 127, 400}) {
    EXPECT_EQ(EngineControlRequests::commandName(action), nullptr) << action;
    EXPECT_THROW(EngineControlRequests::build(action, kTag, Json::Value()), std::invalid_argument)
        << action;
  }
}

TEST(EngineControl, TurnTestKeepsTheTagOnlyInTheEnvelope) {
  const Json::Value control =
      EngineControlRequests::build(115, 18446744073709551000ULL, parse(R"({"TestId":"t"})"));
  EXPECT_EQ(control["ORVANE"]["TransactionId"].asUInt64(), 18446744073709551000ULL);
  EXPECT_FALSE(control["ORVANE"]["Request"].isMember("TransactionId"));
  const Json::Value brought = EngineControlRequests::build(115, 5, parse(R"({"TransactionId":7})"));
  EXPECT_EQ(brought["ORVANE"]["Request"]["TransactionId"], 7);
}

TEST(EngineControl, ConvertedParametersOfTheWrongTypeThrow) {
  const std::pair<std::int32_t, const char*> broken[] = {
      {102, R"({"gateway":"yes"})"},
      {106, R"({"LinkId":["L"]})"},
      {106, R"({"RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":-8,"ipv4":true}]})"},
      {110, R"({"initiator":"no"})"},
      {110,
       R"({"v2lan":{"policy":{"rules":[{"customNetworkServices":[{"transportId":"tcp"}]}]}}})"},
      {107, R"(["TunnelId"])"},
      {108, R"("text")"},
  };
  for (const auto& [action, params] : broken) {
    EXPECT_ANY_THROW(EngineControlRequests::build(action, kTag, parse(params)))
        << action << " " << params;
  }
}

}  // namespace
