// The controller's answers are read under what their kind may hold: dense or oversized answers
// are refused before a tree is built, the device list keeps at most the organisation's cap and
// each device once, and ordinary answers come through whole.
#include "controller/controller_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using core::AnswerReading;
using core::answerTextWithinBounds;
using core::controllerAnswerBounds;
using core::readControllerAnswer;

constexpr std::size_t kMiB = 1024 * 1024;

// "[0,0,...,0]" of about `bytes` bytes: the densest answer there is (a value every 2 bytes).
std::string zeros(std::size_t bytes) {
  std::string text(std::max<std::size_t>(bytes, 3), ',');
  text.front() = '[';
  for (std::size_t i = 1; i < text.size(); i += 2) text[i] = '0';
  if (text.size() % 2 == 0) text[text.size() - 2] = ' ';  // "[0,0, ]" would end in a comma
  text.back() = ']';
  return text;
}

std::string device(int i, const std::string& extra = "") {
  const std::string n = std::to_string(i);
  return "{\"vexoIpV4\":\"10." + std::to_string(i / 65536 % 256) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
         "\",\"vexoIpV6\":\"fd00::" + n + "\",\"vexoName\":\"device-" + n +
         "\",\"loggedin\":true,\"v2lans\":[{\"name\":\"office\",\"id\":\"n1\"}]" + extra + "}";
}

std::string deviceList(const std::vector<std::string>& devices,
                       const std::string& member = "targetDevices") {
  std::string text = "{\"orgName\":\"example\",\"" + member + "\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i != 0) text += ',';
    text += devices[i];
  }
  return text + "],\"total\":" + std::to_string(devices.size()) + "}";
}

// Every kind of answer the service reads: an ordinary answer comes through; the densest
// shape, a long string and an oversized text are refused, at sizes far below the transport's
// 64 MiB, with the reason.
struct Kind {
  const char* name;
  const char* ordinary;
};

const Kind kKinds[] = {
    {"login", R"({"deviceUuid":"d-1","userId":"u-1","orgId":"o-1"})"},
    {"renewToken", R"({"access_token":"a.b.c","refresh_token":"r","expires_in":3600})"},
    {"registerPush",
     R"({"pushUuid":"p","cert":"-----BEGIN CERTIFICATE-----","config":{"deviceTopic":"t"}})"},
    {"getFqdn", R"({"vexoName":"alice.example"})"},
    {"setFqdn", R"({"vexoName":"alice.example"})"},
    {"requestFileUpload", R"({"url":"https://upload.example/x","method":"PUT","headers":{}})"},
    {"requestRelayLocation", R"({"lat":1.5,"lon":2.5,"city":"Paris"})"},
    {"peerDiscovery", R"({"vexoIp":{"v4":"10.1.0.5"},"turnServers":[{"ip":"192.0.2.1"}]})"},
    {"getTurnRoutes", R"({"routes":[{"id":"t1","ip":"192.0.2.1","port":3478}]})"},
    {"getMetadata", R"({"Dns":{"DnsBlockedLinksTimer":30},"Core":{"x":[1,2,3]}})"},
    {"getTopology", R"({"v2lans":[{"id":"n1","routes":["10.0.0.0/8"]}]})"},
    {"getDnsConfiguration", R"({"domains":["example.test"],"servers":["10.0.0.53"]})"},
    {"getProxyConfiguration", R"({"proxies":[{"host":"proxy.example","port":3128}]})"},
    {"getHostnameConfiguration", R"({"hostnameIpsV4_6":{"bob":{"v4":"10.1.0.6"}}})"},
    {"requestAvailableDevices", R"({"targetDevices":[{"vexoIpV4":"10.1.0.6"}]})"},
    {"aRequestWithoutBoundsOfItsOwn", R"({"ok":true})"},
};

TEST(ControllerAnswer, EachKindTakesItsOrdinaryAnswerAndRefusesWhatItCannotHold) {
  const std::string dense = zeros(1 * kMiB);
  const std::string largest = zeros(64 * kMiB + 16);
  const std::string longString = "{\"a\":\"" + std::string(512 * 1024, 'x') + "\"}";
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const core::AnswerBounds& bounds = controllerAnswerBounds(kind.name);
    Json::Value out;
    std::string error;
    ASSERT_TRUE(readControllerAnswer(kind.ordinary, bounds, out, error)) << error;
    EXPECT_TRUE(out.isObject());

    // One MiB of zeros is half a million values: more than any kind holds as one tree.
    error.clear();
    EXPECT_FALSE(readControllerAnswer(dense, bounds, out, error));
    EXPECT_TRUE(out.isNull());
    EXPECT_FALSE(error.empty());

    // 64 MiB, as much as the transport takes: refused.
    error.clear();
    EXPECT_FALSE(readControllerAnswer(largest, bounds, out, error));
    EXPECT_FALSE(error.empty());

    // One string of 512 KiB inside an ordinary object.
    error.clear();
    EXPECT_FALSE(readControllerAnswer(longString, bounds, out, error));
    EXPECT_NE(error.find("string"), std::string::npos) << error;
  }
}

TEST(ControllerAnswer, TextThatIsNotJsonIsRefusedWithAReason) {
  const char* const kBroken[] = {"",     "{",         "{\"a\":", "{\"targetDevices\":[{}",
                                 "[1,2", "{\"a\" 1}", "nonsense"};
  for (const char* name : {"getTopology", "requestAvailableDevices"}) {
    for (const char* text : kBroken) {
      SCOPED_TRACE(std::string(name) + " " + text);
      Json::Value out;
      std::string error;
      EXPECT_FALSE(readControllerAnswer(text, controllerAnswerBounds(name), out, error));
      EXPECT_FALSE(error.empty());
      EXPECT_TRUE(out.isNull());
    }
  }
}

TEST(ControllerAnswer, DeviceListKeepsTheOrganisationsCapAndTheOtherMembers) {
  std::vector<std::string> devices;
  for (int i = 0; i < 20000; ++i) devices.push_back(device(i));
  Json::Value out;
  std::string error;
  AnswerReading reading;
  ASSERT_TRUE(readControllerAnswer(
      deviceList(devices), controllerAnswerBounds("requestAvailableDevices"), out, error, &reading))
      << error;
  ASSERT_EQ(out["targetDevices"].size(), core::kMaxOrganisationDevices);
  EXPECT_EQ(reading.passedOver, 20000 - core::kMaxOrganisationDevices);
  EXPECT_EQ(reading.folded, 0u);
  // The first ones are kept, in their order, whole.
  EXPECT_EQ(out["targetDevices"][0]["vexoName"].asString(), "device-0");
  EXPECT_EQ(out["targetDevices"][16383]["vexoName"].asString(), "device-16383");
  EXPECT_EQ(out["targetDevices"][5]["v2lans"][0]["name"].asString(), "office");
  EXPECT_EQ(out["orgName"].asString(), "example");
  EXPECT_EQ(out["total"].asInt(), 20000);
}

TEST(ControllerAnswer, DeviceListKeepsEachDeviceOnce) {
  // 125,000 copies of one device, and the same device written otherwise (blanks, members in
  // another order), between two others.
  std::vector<std::string> devices{device(1)};
  for (int i = 0; i < 125000; ++i) devices.push_back(device(7));
  devices.push_back(
      " { \"vexoName\" : \"device-7\", \"loggedin\" : true, \"vexoIpV6\":\"fd00::7\", "
      "\"v2lans\":[{\"id\":\"n1\",\"name\":\"office\"}], \"vexoIpV4\":\"10.0.0.7\" } ");
  devices.push_back(device(2));
  Json::Value out;
  std::string error;
  AnswerReading reading;
  ASSERT_TRUE(readControllerAnswer(deviceList(devices, "devices"),
                                   controllerAnswerBounds("requestAvailableDevices"), out, error,
                                   &reading))
      << error;
  const Json::Value& list = out["devices"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["vexoName"].asString(), "device-1");
  EXPECT_EQ(list[1]["vexoName"].asString(), "device-7");
  EXPECT_EQ(list[2]["vexoName"].asString(), "device-2");
  EXPECT_EQ(reading.folded, 125000u);
}

TEST(ControllerAnswer, DeviceListPassesOverEntriesPastTheirBoundAndKeepsTheRest) {
  std::string hugeNetworks = ",\"more\":" + zeros(64 * 1024);
  const std::string deep = ",\"deep\":" + std::string(40, '[') + std::string(40, ']');
  const std::string tricky = ",\"note\":\"]}\\\"[{,\"";  // brackets and a quote inside a string
  const std::vector<std::string> devices{
      device(1, hugeNetworks), device(2, tricky), device(3, deep), "0", "\"text\"", device(4)};
  Json::Value out;
  std::string error;
  AnswerReading reading;
  ASSERT_TRUE(readControllerAnswer(
      deviceList(devices), controllerAnswerBounds("requestAvailableDevices"), out, error, &reading))
      << error;
  const Json::Value& list = out["targetDevices"];
  ASSERT_EQ(list.size(), 4u) << list.toStyledString();
  EXPECT_EQ(list[0]["note"].asString(), "]}\"[{,");
  EXPECT_EQ(list[1].asInt(), 0);
  EXPECT_EQ(list[2].asString(), "text");
  EXPECT_EQ(list[3]["vexoName"].asString(), "device-4");
  EXPECT_EQ(reading.passedOver, 2u);
}

TEST(ControllerAnswer, DeviceListAnswersOfOtherShapesAreReadUnderTheirBounds) {
  const core::AnswerBounds& bounds = controllerAnswerBounds("requestAvailableDevices");
  Json::Value out;
  std::string error;
  ASSERT_TRUE(readControllerAnswer("{}", bounds, out, error)) << error;
  EXPECT_TRUE(out.isObject());
  EXPECT_EQ(out.size(), 0u);
  ASSERT_TRUE(readControllerAnswer(" { \"targetDevices\" : [ ] } ", bounds, out, error)) << error;
  EXPECT_TRUE(out["targetDevices"].isArray());
  EXPECT_EQ(out["targetDevices"].size(), 0u);
  ASSERT_TRUE(readControllerAnswer("[]", bounds, out, error)) << error;
  EXPECT_TRUE(out.isArray());
  EXPECT_FALSE(readControllerAnswer("{\"targetDevices\":[1]}x", bounds, out, error));
  // A list under another name is no list of devices: it is bounded with the rest.
  EXPECT_FALSE(readControllerAnswer("{\"others\":" + zeros(2 * kMiB) + "}", bounds, out, error));
  // The densest list of devices: each zero is an entry, all the same, kept once.
  AnswerReading reading;
  ASSERT_TRUE(readControllerAnswer("{\"targetDevices\":" + zeros(16 * kMiB) + "}", bounds, out,
                                   error, &reading))
      << error;
  EXPECT_EQ(out["targetDevices"].size(), 1u);
}

// Answers used as text: the device's public address and the release information.
TEST(ControllerAnswer, TextAnswersAreBoundedByTheirKind) {
  std::string error;
  const core::AnswerBounds& address = controllerAnswerBounds("getExternalIp");
  EXPECT_TRUE(answerTextWithinBounds("192.0.2.7\n", address, error));
  EXPECT_FALSE(answerTextWithinBounds(std::string(64 * 1024, '1'), address, error));
  EXPECT_FALSE(error.empty());

  const core::AnswerBounds& release = controllerAnswerBounds("getClientVersion");
  EXPECT_TRUE(
      answerTextWithinBounds(R"({"version":"2.1.0","files":[{"name":"a.deb"}]})", release, error));
  error.clear();
  EXPECT_FALSE(answerTextWithinBounds(zeros(512 * 1024), release, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
