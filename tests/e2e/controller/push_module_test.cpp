// The Push module against a real mosquitto broker, inside the real kernel, with recording
// modules standing in for Core (requests, publication 303, 706, error events) and Dns (903).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/push_module.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/configuration.h"
#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/runtime/test_modules.h"
#include "support/test_ca.h"

namespace {

using core::PushModule;
using orvane::test::KernelHarness;
using orvane::test::RecordingModule;
using orvane::test::Seen;
using ::testing::HasSubstr;
using testsupport::Mosquitto;
using testsupport::TestCa;
using namespace std::chrono_literals;

// The numbers by which modules address each other here. kPush has to be the number PushModule is
// started under, since SetUp looks the module up by it.
constexpr int kPush = 2;
constexpr int kCore = 7;
constexpr int kDns = 9;

// A parse error is thrown with the parser's own text, so a mistyped JSON literal fails its test at
// once instead of going on as a null value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) throw std::runtime_error(errors);
  return value;
}

// An empty indentation makes the writer leave out line breaks, so each value becomes a single line
// of text.
std::string oneLine(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Builds one frame of a split push. The slice is raw text of the whole message and need not be
// JSON by itself; curr counts from 0 and amount is the total. A message of 5035 bytes cut every
// 1800 gives curr 0, 1 and 2 with amount 3, the last slice holding 1435 bytes.
std::string piece(const std::string& id, const std::string& split, Json::UInt curr,
                  Json::UInt amount) {
  Json::Value p;
  p["id"] = id;
  p["PushSplit"] = split;
  p["curr"] = curr;
  p["amount"] = amount;
  return oneLine(p);
}

// The fixture runs PushModule in a kernel between a real broker and two recording modules. Tests
// send requests in Core's name with request(), put messages in at the broker with publish(), and
// read what came out from the lists that Core and Dns recorded. Delivery runs on other threads, so
// a check on recorded messages needs a wait first: flush() for pushes, eventually() for error
// events and requests to Dns.
class PushModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = TestCa::create(caDir.path());
    broker = std::make_unique<Mosquitto>(ca);
    // The settings are in place before the kernel starts the module. A test that needs other
    // values calls settings() again before its connect.
    settings(Json::Value(Json::objectValue));
    harness = std::make_unique<KernelHarness>();
    harness->kernel().startModule(
        [](core::CfxHandle* handle) { return std::make_unique<PushModule>(handle); });
    // A borrowed pointer: the harness owns the module, so push, core and dns may not be used after
    // the harness is destroyed.
    push = static_cast<PushModule*>(harness->handle(kPush)->getModule());
    RecordingModule::Setup coreSetup;
    coreSetup.type = kCore;
    coreSetup.onInitialize = [](RecordingModule& m) {
      // Without this subscription Core would record no pushes, and pushes() and flush() have
      // nothing else to look at.
      m.getHandle()->subscribe(kPush, core::push_action::kPushMessage);
    };
    core = harness->start(coreSetup);
    dns = harness->start(kDns);
  }

  void TearDown() override {
    // StopDuringAConnect shuts the harness down and resets it itself, so there may be nothing left
    // to stop here.
    if (harness) {
      harness->shutdown();
      harness->destroy();
    }
  }

  // PushNotification settings for this test, over short built-in test values.
  void settings(Json::Value extra) {
    // "SplitReportSeconds" 0: every refused piece is reported on its own, as it came.
    Json::Value section = parse(R"({"BrokerCaFile": "", "MaxSplitAmount": 64,
                                    "ConnectTimeout": 5, "SplitExpirySeconds": 600,
                                    "SplitReportSeconds": 0})");
    // Each call starts again from the defaults above and replaces only the members named in extra.
    // {"ConnectTimeout": 3} keeps MaxSplitAmount at 64, but also drops whatever an earlier call
    // had changed.
    for (const auto& name : extra.getMemberNames()) section[name] = extra[name];
    Json::Value overrides;
    overrides["PushNotification"] = section;
    // The configuration is one instance for the whole process, so values set by one test would
    // still be there for the next if SetUp did not set the section anew.
    core::Configuration::getInstance().setOverrides(overrides);
  }

  // trustCa is the path of the CA the client checks the broker against, while the client's
  // certificate and key are those of the fixture's CA. Passing another CA therefore makes only the
  // check of the broker fail. The registration carries the contents of the files, not their paths.
  Json::Value certRegistration(const std::string& trustCa) const {
    Json::Value reg;
    reg["PushID"] = "push-device-1";
    reg["BrokerAddress"] = broker->certUri();
    reg["ssl"] = true;
    reg["cert"]["trustCert"] = TestCa::readFile(trustCa);
    reg["cert"]["cert"] = TestCa::readFile(ca.clientCert);
    reg["cert"]["privateKeyPksc8"] = TestCa::readFile(ca.clientKey);
    reg["deviceTopic"] = "devices/d1";
    reg["orgTopics"].append("orgs/o1");
    reg["orgTopics"].append("orgs/o2");
    reg["userTopic"] = "users/u1";
    reg["fromStorage"] = false;
    return reg;
  }

  // The registration for password mode names no CA, so what the broker is checked against comes
  // from the "BrokerCaFile" setting. A test has to set that before it connects with this.
  Json::Value passwordRegistration(const std::string& password) const {
    Json::Value reg;
    reg["PushID"] = "push-device-2";
    reg["BrokerAddress"] = broker->passwordUri();
    reg["ssl"] = true;
    reg["username"] = broker->user();
    reg["password"] = password;
    reg["deviceTopic"] = "devices/d2";
    // An explicit null: a registration without a user topic still has to connect.
    reg["userTopic"] = Json::Value();
    return reg;
  }

  // Sends a request to Push in Core's name and waits for its answer.
  Seen request(int action, const Json::Value& params, std::chrono::milliseconds timeout = 30s) {
    // The answer is found by the tag of the request, so answers to other requests still in Core's
    // record are not taken for it. The tag is copied because the handle is released before the
    // wait.
    auto cbt = core->sendCBT(kPush, action, params);
    const std::uint64_t tag = cbt->getTag();
    cbt.reset();
    Seen answer;
    const bool answered = core->waitUntil(
        [&](const std::vector<Seen>& seen) {
          // Runs over everything Core has recorded so far, so an answer that came before the wait
          // began is found too.
          for (const auto& s : seen) {
            if (s.isResponse && s.tag == tag) {
              answer = s;
              return true;
            }
          }
          return false;
        },
        timeout);
    // A function that returns a value cannot use ASSERT_TRUE. After a time-out the test is marked
    // as failed and the caller goes on with a default Seen.
    EXPECT_TRUE(answered) << "no answer to action " << action;
    return answer;
  }

  std::string answerText(const Seen& s) const { return s.data["DATA_TAG"].asString(); }

  // The record of a module holds requests and answers alike, and both carry the action number.
  // Only the requests are kept, in recorded order. The result is a copy, so a later message does
  // not change a list already taken.
  std::vector<Seen> requestsTo(RecordingModule* module, int action) {
    std::vector<Seen> out;
    for (const auto& s : module->seenWithAction(action)) {
      if (!s.isResponse) out.push_back(s);
    }
    return out;
  }

  std::vector<Seen> pushes() { return requestsTo(core, core::push_action::kPushMessage); }

  // Satisfied by more pushes than asked for as well; a test that wants an exact number compares
  // the size afterwards.
  bool waitForPushes(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    return orvane::test::eventually([&] { return pushes().size() >= count; }, timeout);
  }

  // Error events with this id that Core got so far.
  std::vector<std::string> errorEvents(const std::string& errorId) {
    // The id must match in full, so "handlePush split" does not include the events of "handlePush
    // split invalid". Tests count the two apart.
    std::vector<std::string> out;
    for (const auto& s : requestsTo(core, core::core_action::kErrorEvent)) {
      if (s.params["errorId"].asString() == errorId) out.push_back(s.params["msg"].asString());
    }
    return out;
  }

  void publish(const std::string& topic, const std::string& text) {
    std::string out;
    // A failed assertion leaves only this helper: the test is marked as failed but its next line
    // still runs.
    ASSERT_TRUE(broker->publish(topic, text, &out)) << out;
  }

  // Publishes a marker on the device topic and waits for it: everything published before it
  // on the same connection has been delivered by then.
  void flush(const std::string& deviceTopic = "devices/d1") {
    // Taken before the marker is sent, so an older marker cannot end the wait. With two pushes
    // recorded, the search begins at index 2. Any push that arrives ahead of the marker is skipped
    // over, not lost.
    const std::size_t before = pushes().size();
    // The marker must be of a kind the device topic accepts, or the module would drop it and the
    // wait would run out.
    publish(deviceTopic, kMarker);
    ASSERT_TRUE(orvane::test::eventually([&] {
      const auto all = pushes();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].params["message"].asString() == kMarker) return true;
      }
      return false;
    }));
  }

  // A push of the device topic's own kind, for flush().
  static constexpr const char* kMarker = R"({"contextType":"devices","messageType":"marker"})";

  // The text of a push of that kind.
  static std::string pushOf(const std::string& kind, const std::string& text) {
    // The text goes into the JSON without escaping, so callers may not pass quotes or backslashes.
    return R"({"contextType":")" + kind + R"(","text":")" + text + "\"}";
  }

  // Whether a push with that text reached the subscribers.
  bool published(const std::string& text) {
    // Compares the message byte for byte, so this also shows that a push was handed on unchanged.
    // A false result means something only after a flush().
    for (const auto& p : pushes()) {
      if (p.params["message"].asString() == text) return true;
    }
    return false;
  }

  std::size_t certFilesLeft() const {
    const std::filesystem::path folder = workDir.path() + "/" + PushModule::kCertFolder;
    // Iterating over a folder that does not exist would throw, so a missing folder counts as no
    // files.
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }

  // The order of the members matters at the end of a test: they are destroyed from the last to the
  // first, so the harness with the module goes before the broker, and both go before the
  // directories they work in.
  orvane::test::TempWorkDir workDir;
  testsupport::TempDir caDir;
  TestCa ca;
  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<KernelHarness> harness;
  PushModule* push = nullptr;
  RecordingModule* core = nullptr;
  RecordingModule* dns = nullptr;
};

// Follows the normal path from end to end: a topic registered early, a connect with a certificate,
// the request to Dns, and one push for each topic.
TEST_F(PushModuleTest, CertificateConnectSubscribesEveryTopicAndPublishesMessages) {
  Json::Value topic;
  topic["topic"] = "v2lans/n1";
  EXPECT_TRUE(request(core::push_action::kRegisterTopic, topic).status)
      << "301 before any connect only records the topic";

  const Seen connected = request(core::push_action::kConnect, certRegistration(ca.caCert));
  ASSERT_TRUE(connected.status) << connected.data;
  EXPECT_EQ(0u, certFilesLeft()) << "certificate files must be removed after the connect";
  // Stricter than the count above, which is 0 for an empty folder too: the folder may not have
  // been created at all.
  EXPECT_FALSE(std::filesystem::exists(workDir.path() + "/" + PushModule::kCertFolder))
      << "the key material is held in memory, not written to disk";

  // Dns may see the 903 after Core saw the answer to 300.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return requestsTo(dns, core::dns_action::kRecordServerNames).size() == 1; }));
  const auto dnsRequests = requestsTo(dns, core::dns_action::kRecordServerNames);
  EXPECT_EQ(broker->certUri(), dnsRequests[0].params["url"].asString());
  EXPECT_EQ("connected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());

  // Each pair is a topic and a kind of push that fits it. The network topic is listed twice
  // because it accepts two kinds, and its pushes arrive only if the registration made before the
  // connect was remembered.
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"devices/d1", "devices"}, {"orgs/o1", "orgs"},     {"orgs/o2", "orgs"},
      {"users/u1", "users"},     {"v2lans/n1", "v2lans"}, {"v2lans/n1", "dnsv2lans"}};
  for (const auto& t : topics) publish(t.first, pushOf(t.second, t.first));
  ASSERT_TRUE(waitForPushes(topics.size())) << "got " << pushes().size();
  const auto got = pushes();
  // Compares position by position, so the pushes must also arrive in the order they were sent,
  // across different topics.
  for (std::size_t i = 0; i < topics.size(); ++i) {
    EXPECT_EQ(topics[i].first, got[i].params["topic"].asString());
    EXPECT_EQ(pushOf(topics[i].second, topics[i].first), got[i].params["message"].asString());
    EXPECT_EQ(kPush, got[i].initiator);
  }
}

// Another device can post any body to this device's topic through the controller's relay: a
// push whose kind does not fit its topic reaches no subscriber, whole or reassembled.
TEST_F(PushModuleTest, PushesWhoseKindDoesNotFitTheirTopicAreDropped) {
  // Created before the connect, so the lines of the whole test are looked at.
  orvane::test::LogCapture logs;
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // Each kind here is one that some topic accepts, but not the topic beside it. "SIP", for
  // example, is delivered on the device topic in another test and must be dropped on an
  // organisation's.
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"devices/d1", "orgs"},  {"devices/d1", "v2lans"}, {"devices/d1", "dnsv2lans"},
      {"devices/d1", "users"}, {"orgs/o1", "SIP"},       {"users/u1", "devices"},
      {"v2lans/n9", "v2lans"},  // a network topic that was never registered
  };
  for (const auto& f : forged) publish(f.first, pushOf(f.second, "forged"));
  // The push is dropped, and the line that says so may not quote it. The loop over the log at the
  // end looks for this value.
  publish("devices/d1", R"({"contextType":"orgs","Token":"s3cret-forged"})");
  publish("devices/d1", "not a push");
  // The forged kind in two pieces: 3032 bytes make slices of 1800 and 1232. Neither slice is a
  // message by itself, so the kind has to be checked again once the message is put together.
  const std::string big = pushOf("orgs", std::string(3000, 'x'));
  for (Json::UInt i = 0; i < 2; ++i) {
    publish("devices/d1",
            piece("7d0c1d2e-0000-4000-8000-000000000009", big.substr(i * 1800, 1800), i, 2));
  }
  flush();
  // flush() has made sure that at least the marker came, so this loop does not pass merely because
  // nothing was delivered.
  for (const auto& p : pushes()) {
    EXPECT_EQ(kMarker, p.params["message"].asString()) << p.params["topic"].asString();
  }
  EXPECT_TRUE(logs.contains(R"(push dropped: a "orgs" push may not come on this topic)"));
  EXPECT_TRUE(logs.contains("push dropped: no readable kind"));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(PushModuleTest, SplitMessageIsPublishedOnceWholeAndBadPiecesAreReported) {
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  std::string whole = R"({"contextType":"devices","blob":")" + std::string(5000, 'z') + "\"}";
  const std::string id = "0b7e9a52-4a57-4c43-9f0e-5d1f3bd2f6a1";
  std::vector<std::string> pieces;
  for (Json::UInt i = 0; i < 3; ++i)
    pieces.push_back(piece(id, whole.substr(i * 1800, 1800), i, 3));
  // Sent out of order on purpose: the message has to be put together by curr, not by arrival.
  for (int order : {2, 0, 1}) publish("devices/d1", pieces[order]);
  flush();
  auto got = pushes();
  // An assertion, since the lines after it index into the list.
  ASSERT_EQ(2u, got.size()) << "the whole message and the marker";
  EXPECT_EQ(whole, got[0].params["message"].asString());
  EXPECT_EQ("devices/d1", got[0].params["topic"].asString());

  // Three pieces that fail for different reasons: the first is not JSON, the second has no id, and
  // the third claims 4294967295 pieces, the largest 32-bit number, which must be refused by its
  // amount before room is made for it.
  publish("devices/d1", R"({"PushSplit": broken)");
  publish("devices/d1", R"({"PushSplit":"a","curr":0,"amount":2})");
  publish("devices/d1", piece("huge", "a", 0, 4294967295u));
  flush();
  // The whole message and two markers, one from each flush().
  EXPECT_EQ(3u, pushes().size()) << "no bad piece may be published";
  ASSERT_TRUE(orvane::test::eventually([&] {
    return errorEvents("handlePush split").size() == 1 &&
           errorEvents("handlePush split invalid").size() == 2;
  }));
  // The text that cannot be parsed is given by its length alone: {"PushSplit": broken is 20 bytes
  // long.
  EXPECT_THAT(errorEvents("handlePush split")[0], HasSubstr("<20 bytes, not JSON>"));
  const auto invalid = errorEvents("handlePush split invalid");
  // The report keeps the numbers of the piece but replaces its content by its size, so the one
  // letter "a" appears as "1 bytes". The members come in sorted order, not as sent.
  EXPECT_EQ(R"(invalid split message: {"PushSplit":"1 bytes","amount":2,"curr":0})", invalid[0]);
  EXPECT_THAT(invalid[1], HasSubstr("amount 4294967295 above 64"));
  // Neither the completed message nor a refused piece may leave anything waiting.
  EXPECT_EQ(0u, push->pendingSplitMessages());
}

// One bound on a push's size through the real broker: a whole push above it and a split one
// whose pieces pass it are dropped unread and reported (what came of the split one before is
// given up; pieces after that wait as a new message until they expire); one at the bound is
// published.
TEST_F(PushModuleTest, APushAboveTheMessageBoundIsDroppedAndReported) {
  settings(parse(R"({"MaxMessageBytes": 20000})"));
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // The length of the JSON around an empty text, 35 bytes, so 19965 letters bring the push to
  // exactly 20000, the largest size that must still pass.
  const std::string frame = pushOf("devices", "");
  const std::string atBound = pushOf("devices", std::string(20000 - frame.size(), 'a'));
  const std::string whole = pushOf("devices", std::string(30000, 'w'));
  const std::string split = pushOf("devices", std::string(30000, 's'));
  publish("devices/d1", atBound);
  publish("devices/d1", whole);
  // Rounds up so that the last, shorter slice gets a piece: (30035 + 1799) / 1800 is 17. That is
  // below the 64 pieces allowed, so the split push can only fail by its size.
  const Json::UInt amount = static_cast<Json::UInt>((split.size() + 1799) / 1800);
  for (Json::UInt i = 0; i < amount; ++i) {
    publish("devices/d1",
            piece("7d0c1d2e-0000-4000-8000-00000000000b", split.substr(i * 1800, 1800), i, amount));
  }
  flush();
  EXPECT_TRUE(published(atBound));
  EXPECT_FALSE(published(whole));
  EXPECT_FALSE(published(split));
  // Error events take another way to Core than pushes do, so the marker's arrival does not mean
  // that they are there yet.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return errorEvents("handlePush split invalid").size() >= 2; }));
  const auto overLimit = errorEvents("handlePush split invalid");
  EXPECT_THAT(overLimit[0],
              HasSubstr("message of " + std::to_string(whole.size()) + " bytes, above 20000"));
  // Only the bound is compared. The size reported for the split push depends on how many pieces
  // had come when it was passed.
  EXPECT_THAT(overLimit[1], HasSubstr("bytes, above 20000"));
  // Both pushes are over 30000 bytes long, so a short event shows that their content was not
  // copied into it.
  for (const std::string& event : overLimit) EXPECT_LT(event.size(), 5000u);
}

// A push the size bound lets through may still be shaped to cost far more once read: past what
// a push may hold (values, a string's length, nesting) it is dropped before anything reads it,
// with one line for all of them; a push within those bounds still arrives.
TEST_F(PushModuleTest, APushPastWhatAPushMayHoldIsDroppedBeforeItIsRead) {
  orvane::test::LogCapture logs;
  // Raised to 2 MiB so that the large pushes below get past the size check and are stopped by
  // their shape.
  settings(parse(R"({"MaxMessageBytes": 2097152})"));
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // The first number is part of the opening text, so the loop starts at 1 and count numbers come
  // out in all.
  const auto numbers = [](std::size_t count) {
    std::string text = R"({"contextType":"devices","messageType":"DnsUpdateMsg","a":[10)";
    for (std::size_t i = 1; i < count; ++i) text += ",10";
    return text + "]}";
  };
  std::string members = R"({"contextType":"orgs","messageType":"GatewayIpsUpdateMsg")";
  // The names must differ, m0 to m39999, because equal names would fall together into one member
  // when the object is read.
  for (int i = 0; i < 40000; ++i) members += ",\"m" + std::to_string(i) + "\":1";
  members += "}";
  // One shape for each way to be too costly: a long array, an object with many members, a single
  // string of 1.5 MiB, and 40 arrays inside each other. Topics and kinds fit, so none of them is
  // dropped for that reason.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      // 2,000,000 bytes of 666,000 numbers: under the size bound, tens of MB as values.
      {"devices/d1", numbers(666000)},
      {"orgs/o1", members},
      {"devices/d1", pushOf("devices", std::string(1536 * 1024, 'x'))},
      {"devices/d1",
       R"({"contextType":"devices","a":)" + std::string(40, '[') + std::string(40, ']') + "}"},
  };
  testsupport::TempDir files;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string path = files.file("push" + std::to_string(i));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is published. A file is used because a single Linux command-line argument may hold no
    // more than 128 KiB.
    std::ofstream(path, std::ios::binary) << shapes[i].second;
    std::string out;
    ASSERT_TRUE(broker->publishFile(shapes[i].first, path, false, &out)) << out;
  }
  // The same form as the first shape with 8000 numbers instead of 666000, which shows that the
  // amount is what counts and not the kind of content.
  const std::string within = numbers(8000);
  publish("devices/d1", within);
  flush();
  for (const auto& shape : shapes) EXPECT_FALSE(published(shape.second));
  EXPECT_TRUE(published(within));
  // Four pushes were dropped, yet they share one line, so such pushes cannot fill the log.
  EXPECT_EQ(1u, logs.count("hold more than a push may"))
      << "one line a minute for pushes past what a push may hold";
}

// Other devices' link set-up pushes arrive on the device topic beside the controller's own: a
// peer's flood takes part of the room for pushes waiting for the modules, never all of it, so
// the controller's organisation and device pushes after it still arrive.
TEST_F(PushModuleTest, APeersFloodLeavesRoomForTheControllersPushes) {
  orvane::test::LogCapture logs;
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // Core stops at the first push; all later ones wait for it.
  core->closeGate();
  // This push is the one Core stops at. It must have reached Core before the flood starts;
  // otherwise Core could go on answering and the waiting pushes would never pile up.
  publish("devices/d1", kMarker);
  ASSERT_TRUE(core->waitUntilBlocked());
  testsupport::TempDir files;
  const std::string flood = files.file("flood");
  {
    std::ofstream out(flood);
    // Three times as many pushes as the module lets wait, so the limit is certain to be reached.
    // The two kinds take turns, since both come from peers and have to share one part of the room.
    // Each push has its own TunnelId.
    for (std::size_t i = 0; i < 3 * PushModule::kMaxUnanswered; ++i) {
      out << R"({"contextType":")" << (i % 2 == 0 ? "SIP" : "LINK_ERROR")
          << R"(","SenderId":"peer-9","TunnelId":")" << i << "\"}\n";
    }
  }
  std::string out;
  // Sent with true, so that each line of the file is a push of its own; the test of oversized
  // shapes passes false to send a file as one.
  ASSERT_TRUE(broker->publishFile("devices/d1", flood, true, &out)) << out;
  const auto pushHandle = harness->handle(kPush);
  // Core answers nothing while its gate is closed, so the count of owned requests grows with each
  // push accepted, until the peers' half of the room is used up.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return pushHandle->ownedCount() >= PushModule::kMaxUnanswered / 2; }, 60s))
      << pushHandle->ownedCount();
  // The level from which the two pushes of the controller are counted. Both have to be added while
  // Core still stands still, which is why the gate opens only after that wait.
  const std::size_t flooded = pushHandle->ownedCount();
  const std::string organisation = pushOf("orgs", "after-the-flood");
  const std::string device = pushOf("devices", "after-the-flood");
  publish("orgs/o1", organisation);
  publish("devices/d1", device);
  ASSERT_TRUE(
      orvane::test::eventually([&] { return pushHandle->ownedCount() >= flooded + 2; }, 30s))
      << "the controller's pushes found no room: " << pushHandle->ownedCount();
  core->openGate();
  ASSERT_TRUE(orvane::test::eventually([&] { return published(organisation); }, 60s));
  ASSERT_TRUE(orvane::test::eventually([&] { return published(device); }, 60s));
  // Counts only what the peer sent: the marker that blocked Core and the controller's two pushes
  // do not contain its id.
  std::size_t peers = 0;
  for (const auto& p : pushes()) {
    peers += p.params["message"].asString().find("peer-9") != std::string::npos ? 1 : 0;
  }
  EXPECT_LE(peers, PushModule::kMaxUnanswered / 2);
  // However many of the peer's pushes were turned away, the log says so once.
  EXPECT_EQ(1u, logs.count("what is left is kept for the controller's own pushes"));
}

// Sends secrets by every path a push can take: whole, split, unreadable, and refused for two
// reasons. Every value contains "s3cret", so one search finds any of them.
TEST_F(PushModuleTest, SecretsInPushesReachNoLogLineAndNoErrorEvent) {
  orvane::test::LogCapture logs;
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  const std::string whole =
      R"({"contextType":"SIP","Token":"s3cret-whole","Data":{"apiKey":"s3cret-key"}})";
  // With its padding the message is 3060 bytes long, so it needs two pieces, and the password lies
  // whole inside the first. A log line that quoted a piece would show it.
  const std::string split = R"({"contextType":"devices","password":"s3cret-split","pad":")" +
                            std::string(3000, 'p') + "\"}";
  std::vector<std::string> pieces;
  for (Json::UInt i = 0; i < 2; ++i) {
    pieces.push_back(
        piece("5d0c1d2e-0000-4000-8000-000000000001", split.substr(i * 1800, 1800), i, 2));
  }
  publish("devices/d1", whole);
  for (const auto& p : pieces) publish("devices/d1", p);
  publish("devices/d1", R"({"PushSplit": "s3cret-broken)");                        // not JSON
  publish("devices/d1", R"({"PushSplit":"s3cret-invalid","curr":0,"amount":2})");  // no id
  publish("devices/d1", R"({"PushSplit":"x","id":"i","curr":0,"amount":99,"auth":"s3cret-over"})");
  flush();
  // The piece that is not JSON is reported under the first id; the one without an id and the one
  // with 99 pieces, above the limit of 64, under the second.
  ASSERT_TRUE(orvane::test::eventually([&] {
    return errorEvents("handlePush split").size() == 1 &&
           errorEvents("handlePush split invalid").size() == 2;
  }));

  // The modules that subscribe get the messages as sent.
  const auto got = pushes();
  // Hiding secrets applies to logs and events only. Subscribers need the real values, so the
  // comparisons below are with the texts as sent.
  ASSERT_EQ(3u, got.size()) << "the whole message, the reassembled one and the marker";
  EXPECT_EQ(whole, got[0].params["message"].asString());
  EXPECT_EQ(split, got[1].params["message"].asString());

  std::vector<std::string> events = errorEvents("handlePush split");
  for (const auto& e : errorEvents("handlePush split invalid")) events.push_back(e);
  for (const auto& e : events) EXPECT_THAT(e, ::testing::Not(HasSubstr("s3cret"))) << e;
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret"))) << line;
  }
  // What was logged still says which message came.
  EXPECT_TRUE(logs.contains(R"("contextType":"SIP")"));
}

TEST_F(PushModuleTest, RefusedPiecesAfterTheFirstAreSummedUpOncePerInterval) {
  Json::Value extra;
  // The fixture's 0 reports each piece by itself; an interval of one second turns the summing up
  // on.
  extra["SplitReportSeconds"] = 1;
  settings(extra);
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // With an amount of 2 the valid positions are 0 and 1, so 5 is out of range and all three pieces
  // are refused. They carry different ids so the reports can be told apart.
  for (const char* id : {"a", "b", "c"}) publish("devices/d1", piece(id, "x", 5, 2));
  flush();
  // The first at once as it is, the other two in one summary once the second has passed.
  ASSERT_TRUE(
      orvane::test::eventually([&] { return !errorEvents("handlePush split").empty(); }, 30s));
  // Read after the summary has come, so a piece reported singly by mistake would be counted here
  // as well.
  const auto single = errorEvents("handlePush split invalid");
  ASSERT_EQ(1u, single.size());
  EXPECT_THAT(single[0], HasSubstr(R"("id":"a")"));
  const auto summary = errorEvents("handlePush split");
  ASSERT_EQ(1u, summary.size());
  // The summary covers "b" and "c" only: "a" was already reported by itself. It gives the number
  // for each reason and quotes the last piece.
  EXPECT_THAT(summary[0], HasSubstr(": 2 (invalid 2); last: invalid split message: "));
  EXPECT_THAT(summary[0], HasSubstr(R"("id":"c")"));
}

TEST_F(PushModuleTest, RegisteredTopicsAreCountedAndDisconnectClearsThem) {
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  Json::Value topic;
  topic["topic"] = "dnsv2lans/x";
  // Registering twice counts to 2, and the one removal that follows brings it back to 1, so the
  // topic must still be subscribed. Only the second removal ends the subscription.
  EXPECT_TRUE(request(core::push_action::kRegisterTopic, topic).status);
  EXPECT_TRUE(request(core::push_action::kRegisterTopic, topic).status);
  EXPECT_TRUE(request(core::push_action::kUnregisterTopic, topic).status);
  publish("dnsv2lans/x", pushOf("dnsv2lans", "still-subscribed"));
  flush();
  // The first push of this test, since the marker was published after it.
  EXPECT_EQ(pushOf("dnsv2lans", "still-subscribed"), pushes()[0].params["message"].asString());

  EXPECT_TRUE(request(core::push_action::kUnregisterTopic, topic).status);
  publish("dnsv2lans/x", pushOf("dnsv2lans", "after-unsubscribe"));
  flush();
  EXPECT_FALSE(published(pushOf("dnsv2lans", "after-unsubscribe")));
  // The count is already at 0, so one removal too many is an error that names the topic instead of
  // a quiet success.
  const Seen third = request(core::push_action::kUnregisterTopic, topic);
  EXPECT_FALSE(third.status);
  EXPECT_EQ("unregisterTopic no such topic: dnsv2lans/x", answerText(third));

  Json::Value bad;
  EXPECT_FALSE(request(core::push_action::kRegisterTopic, bad).status)
      << "a 301 without topic is refused";

  // 305: disconnected, and registered topics are forgotten across the next connect.
  EXPECT_TRUE(request(core::push_action::kRegisterTopic, topic).status);
  EXPECT_TRUE(request(core::push_action::kDisconnect, Json::Value()).status);
  EXPECT_EQ("disconnected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());
  // The topic was registered just before the disconnect, so this refusal shows that the disconnect
  // forgot it.
  EXPECT_FALSE(request(core::push_action::kUnregisterTopic, topic).status);
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // Taken before the push, so the growth by exactly one can only be the marker.
  const std::size_t before = pushes().size();
  publish("dnsv2lans/x", pushOf("dnsv2lans", "forgotten"));
  flush();
  EXPECT_EQ(before + 1, pushes().size()) << "only the marker arrives";
}

TEST_F(PushModuleTest, SecondConnectReplacesTheClientAndKeepsRegisteredTopics) {
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  Json::Value topic;
  topic["topic"] = "v2lans/extra";
  EXPECT_TRUE(request(core::push_action::kRegisterTopic, topic).status);
  // The registration itself does not name "v2lans/extra", so the new client can only know the
  // topic from what the module kept.
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  publish("v2lans/extra", pushOf("v2lans", "once"));
  flush();
  // Copies are counted, not just looked for: if the old client were still subscribed, the same
  // push would arrive twice.
  std::size_t copies = 0;
  for (const auto& p : pushes()) {
    copies += p.params["message"].asString() == pushOf("v2lans", "once") ? 1 : 0;
  }
  EXPECT_EQ(1u, copies);
  EXPECT_TRUE(requestsTo(core, core::core_action::kPushConnectionLost).empty())
      << "replacing the client is no lost connection";
  // One request to Dns for each connect, the replacing one included.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return requestsTo(dns, core::dns_action::kRecordServerNames).size() == 2; }));
}

// The module reports a loss to Core and does not connect again by itself: the connection comes
// back with Core's next connect request.
TEST_F(PushModuleTest, LostConnectionIsReportedToCoreAndAReconnectWorks) {
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  broker->stop();
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return !requestsTo(core, core::core_action::kPushConnectionLost).empty(); }, 30s));
  const auto lost = requestsTo(core, core::core_action::kPushConnectionLost);
  // Exactly one report for one loss, and it carries no parameters.
  ASSERT_EQ(1u, lost.size());
  EXPECT_TRUE(lost[0].params.isNull());
  EXPECT_EQ(kPush, lost[0].initiator);
  EXPECT_EQ("disconnected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());

  broker->start();
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  flush();
  // A deliberate reconnect is no loss.
  EXPECT_EQ(1u, requestsTo(core, core::core_action::kPushConnectionLost).size());
}

// The check that the links ask for when their way out may have lost its state: a broker that
// answers at once leaves the connection alone; nothing to check without a connection.
TEST_F(PushModuleTest, ACheckOfALiveConnectionChangesNothing) {
  // Having nothing to check is no error: the request succeeds, and both members are false.
  const Seen idle = request(core::push_action::kCheckConnection, Json::Value(Json::objectValue));
  EXPECT_TRUE(idle.status);
  EXPECT_FALSE(idle.data[core::push_action::kAlive].asBool()) << "no connection to check";
  EXPECT_FALSE(idle.data[core::push_action::kRenewed].asBool());

  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  const Seen checked = request(core::push_action::kCheckConnection, Json::Value(Json::objectValue));
  EXPECT_TRUE(checked.data[core::push_action::kAlive].asBool()) << checked.data;
  EXPECT_FALSE(checked.data[core::push_action::kRenewed].asBool());
  flush();
  // The broker's own log shows how many connections it saw, which the module's status cannot tell.
  // It is read after the flush, when a second connection would already be in it.
  const std::string brokerLog = broker->log();
  std::size_t connections = 0;
  // The spaces keep an id that merely begins with this one from being counted.
  const std::string mine = " as push-device-1 ";
  for (std::size_t at = brokerLog.find(mine); at != std::string::npos;
       at = brokerLog.find(mine, at + 1)) {
    ++connections;
  }
  EXPECT_EQ(1u, connections) << "the connection was kept\n" << brokerLog;
  EXPECT_TRUE(requestsTo(core, core::core_action::kPushConnectionLost).empty());
  // A connect would have sent Dns another request, so this is a second sign that none was made.
  EXPECT_EQ(1u, requestsTo(dns, core::dns_action::kRecordServerNames).size());
}

// A broker that does not answer the check in time (frozen here, as a connection whose NAT
// mapping died looks) gets a new connection at once, with every topic subscribed again and no
// loss reported: the broker is back by the time the new connection is made.
TEST_F(PushModuleTest, AnUnansweredCheckMakesTheConnectionAnewAtOnce) {
  orvane::test::LogCapture logs;
  Json::Value topic;
  topic["topic"] = "v2lans/n1";
  // Registered outside the connect's own topics, so the renewed connection has to restore this one
  // as well.
  ASSERT_TRUE(request(core::push_action::kRegisterTopic, topic).status);
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  // A frozen broker keeps its TCP connection open without answering, so only the check's own time
  // limit can find that out.
  broker->freeze();
  Json::Value params(Json::objectValue);
  params["timeoutMs"] = 300;
  // request() cannot be used here, since it would wait for the answer while the broker has to be
  // resumed in between. The answer is picked out by its tag further down.
  auto cbt = core->sendCBT(kPush, core::push_action::kCheckConnection, params);
  const std::uint64_t tag = cbt->getTag();
  cbt.reset();
  // The log line marks the moment when the check has given up and the new connection is being
  // made. Resuming earlier could let the broker answer the check after all.
  const bool gaveUp =
      orvane::test::eventually([&] { return logs.contains("did not answer within 300 ms"); }, 30s);
  // Resumed before the result is asserted, so the broker does not stay frozen when the line never
  // came.
  broker->resume();
  ASSERT_TRUE(gaveUp);
  Seen answer;
  ASSERT_TRUE(core->waitUntil(
      [&](const std::vector<Seen>& seen) {
        for (const auto& s : seen) {
          if (s.isResponse && s.tag == tag) {
            answer = s;
            return true;
          }
        }
        return false;
      },
      30s));
  // Renewed and alive exclude each other here: alive would mean that the old connection answered.
  EXPECT_TRUE(answer.data[core::push_action::kRenewed].asBool()) << answer.data;
  EXPECT_FALSE(answer.data[core::push_action::kAlive].asBool());
  EXPECT_EQ("connected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());
  publish("v2lans/n1", pushOf("v2lans", "after"));
  flush();
  EXPECT_TRUE(published(pushOf("v2lans", "after"))) << "the registered topic is subscribed again";
  EXPECT_TRUE(requestsTo(core, core::core_action::kPushConnectionLost).empty())
      << "a connection made anew is no loss";
  EXPECT_TRUE(logs.contains("the push connection was made anew"));
}

// When the connection cannot be made anew either, Core is told of the loss as for any other,
// and makes it again with its own waits.
TEST_F(PushModuleTest, ACheckThatCannotMakeTheConnectionAnewReportsTheLoss) {
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  broker->freeze();
  Json::Value params(Json::objectValue);
  params["timeoutMs"] = 300;
  // The broker stays frozen until the answer is there, so both the check and the connect that
  // follows it fail. The wait of 30 seconds leaves room for the 300 ms and the connect time-out of
  // 5 seconds.
  const Seen answer = request(core::push_action::kCheckConnection, params);
  // Before the checks, so that the broker runs again whatever they find.
  broker->resume();
  EXPECT_FALSE(answer.data[core::push_action::kRenewed].asBool()) << answer.data;
  EXPECT_FALSE(answer.data[core::push_action::kAlive].asBool());
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return requestsTo(core, core::core_action::kPushConnectionLost).size() == 1; }));
  EXPECT_EQ("disconnected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());
}

// A lost connection is one warning that says why in words; the connects that fail while the
// broker is away are retries of that outage: lines at info, no error, no more error events.
// The connect that works again says that push is back, after how long and what took it away.
TEST_F(PushModuleTest, AFailedConnectSaysWhyAndTheNextGoodOneSaysPushIsBack) {
  orvane::test::LogCapture capture;
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  EXPECT_EQ(0u, capture.count("again after")) << "a first connect is no return";
  broker->stop();
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return !requestsTo(core, core::core_action::kPushConnectionLost).empty(); }, 30s));
  // Kept as one text because it is needed twice: as the warning at the moment of the loss, and as
  // the cause named when push is back.
  const std::string lost = "the connection to the broker at " + broker->certUri() + " was lost";
  EXPECT_EQ(1u, capture.countAtOrAbove(spdlog::level::warn, lost));
  const Seen failed = request(core::push_action::kConnect, certRegistration(ca.caCert));
  EXPECT_FALSE(failed.status);
  EXPECT_THAT(answerText(failed), HasSubstr("not connected to the broker at " + broker->certUri()));
  std::string failure;
  // No break, so the last matching line is the one looked at.
  for (const auto& line : capture.lines()) {
    if (line.find("cannot connect to the broker at") != std::string::npos) failure = line;
  }
  EXPECT_THAT(failure, HasSubstr("still cannot connect to the broker at " + broker->certUri()));
  // The reason has to be one line in plain words, without the exception's prefix or the name of
  // the MQTT library's call.
  EXPECT_EQ(std::string::npos, failure.find('\n')) << failure;
  EXPECT_EQ(std::string::npos, failure.find("Exception@")) << failure;
  EXPECT_EQ(std::string::npos, failure.find("MQTTClient")) << failure;
  EXPECT_FALSE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  EXPECT_EQ(0u, capture.countAtOrAbove(spdlog::level::warn, "cannot connect to the broker"));
  // One line for each of the two failed connects, both below warning level as the count before
  // shows.
  EXPECT_EQ(2u, capture.count("still cannot connect to the broker"));
  EXPECT_EQ(0u, capture.countAtOrAbove(spdlog::level::err, "")) << "no error in this outage";
  // The loss itself may have left an event under the same id, so only those that speak of a failed
  // connect are counted.
  std::size_t failureEvents = 0;
  for (const std::string& event : errorEvents("PushModule")) {
    failureEvents += event.find("MQTTClient_connect failed") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(0u, failureEvents) << "the loss's event stands for the outage";

  broker->start();
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  std::string back;
  for (const auto& line : capture.lines()) {
    if (line.find("again after") != std::string::npos) back = line;
  }
  EXPECT_THAT(back, HasSubstr("connected to the broker at " + broker->certUri() + " again after"));
  // Two connects failed after the loss, yet the line names the loss, not the latest failure.
  EXPECT_THAT(back, HasSubstr("the outage began with: " + lost)) << "the first cause is named";
  EXPECT_EQ(1u, capture.countAtOrAbove(spdlog::level::info, "again after"));
  // A reconnect without an outage before it, so the count must stay at 1.
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  EXPECT_EQ(1u, capture.count("again after")) << "only the connect after an outage says so";
}

// In password mode both sides are checked: the broker against the configured CA, and the client by
// its password. Each refused case breaks just one of the two.
TEST_F(PushModuleTest, PasswordModeChecksTheBrokerAgainstTheConfiguredCa) {
  testsupport::TempDir otherDir;
  const TestCa other = TestCa::create(otherDir.path());
  struct Case {
    std::string caFile;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {ca.caCert, broker->password(), true},
      {other.caCert, broker->password(), false},  // broker not signed by the configured CA
      {"", broker->password(), false},            // the system's CAs do not know the test CA
      {ca.caCert, "wrong", false},
  };
  for (const auto& c : cases) {
    Json::Value extra;
    extra["BrokerCaFile"] = c.caFile;
    // Starts again from the defaults each time, so no case sees the CA of the one before.
    settings(extra);
    const Seen answer = request(core::push_action::kConnect, passwordRegistration(c.password));
    EXPECT_EQ(c.accepted, answer.status)
        << "CA '" << c.caFile << "' password " << c.password << ": " << answer.data;
    if (!c.accepted) {
      EXPECT_THAT(answerText(answer), HasSubstr("not connected to the broker at "));
    }
    EXPECT_EQ(0u, certFilesLeft());
  }
  // The last case was refused, so a good connect follows, and the push on "devices/d2" shows that
  // failures leave the module able to work.
  settings(parse(R"({"BrokerCaFile": ")" + ca.caCert + "\"}"));
  ASSERT_TRUE(
      request(core::push_action::kConnect, passwordRegistration(broker->password())).status);
  flush("devices/d2");
}

TEST_F(PushModuleTest, CertificateModeRefusesABrokerOfAnotherCa) {
  testsupport::TempDir otherDir;
  const TestCa other = TestCa::create(otherDir.path());
  // Only the CA for checking the broker is exchanged; the client's certificate is still one the
  // broker accepts, so the refusal comes from the client's side.
  const Seen answer = request(core::push_action::kConnect, certRegistration(other.caCert));
  EXPECT_FALSE(answer.status);
  EXPECT_THAT(answerText(answer), HasSubstr("not connected to the broker at "));
  EXPECT_EQ(0u, certFilesLeft()) << "certificate files must go also after a failed connect";
  // This connect is the first and not a retry within an outage, so its failure does send an error
  // event.
  EXPECT_FALSE(errorEvents("PushModule").empty());
  EXPECT_EQ("disconnected",
            request(core::push_action::kStatus, Json::Value()).data["status"].asString());
}

TEST_F(PushModuleTest, BrokerAddressFollowsAlpnAndMustBeTls) {
  struct Case {
    std::string broker;
    std::string alpn;
    std::string dialled;
  };
  // With ALPN "mqtt" the address is dialled on 443 instead of 8883. The second case shows that the
  // text 8883 is replaced in the host name as well, the third that an address already on 443 stays
  // as it is, and the last that without ALPN nothing changes.
  const Case cases[] = {
      {"tcp://127.0.0.1:8883", "mqtt", "tcp://127.0.0.1:443"},
      {"tcp://host8883.test:8883", "mqtt", "tcp://host443.test:443"},
      {"tcp://127.0.0.1:443", "mqtt", "tcp://127.0.0.1:443"},
      {"tcp://127.0.0.1:8883", "", "tcp://127.0.0.1:8883"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    Json::Value reg = certRegistration(ca.caCert);
    reg["BrokerAddress"] = c.broker;
    // An empty string stands for leaving the member out of the registration altogether.
    if (!c.alpn.empty()) reg["sslAlpn"] = c.alpn;
    const Seen answer = request(core::push_action::kConnect, reg);
    EXPECT_FALSE(answer.status);
    // The answer is the message alone (it reaches the status a user reads).
    EXPECT_EQ(answerText(answer), "push broker address is not a TLS address: " + c.dialled);
    // Dns is told the address even when the connect is then refused, so the number of its requests
    // grows by one with each case. Waiting for that number makes sure that back() below belongs to
    // this case.
    ++sent;
    ASSERT_TRUE(orvane::test::eventually(
        [&] { return requestsTo(dns, core::dns_action::kRecordServerNames).size() == sent; }));
    EXPECT_EQ(
        c.dialled,
        requestsTo(dns, core::dns_action::kRecordServerNames).back().params["url"].asString());
  }
}

TEST_F(PushModuleTest, RegistrationWithMissingMembersIsRefused) {
  // Each round starts from a full registration and takes out one member, so the refusal can only
  // come from that one.
  for (const char* member : {"PushID", "deviceTopic"}) {
    Json::Value reg = certRegistration(ca.caCert);
    reg.removeMember(member);
    const Seen answer = request(core::push_action::kConnect, reg);
    EXPECT_FALSE(answer.status) << member;
    EXPECT_FALSE(answerText(answer).empty()) << member;
    EXPECT_EQ(0u, certFilesLeft()) << member;
  }
}

TEST_F(PushModuleTest, StatisticsAndUnknownActions) {
  const Seen stats = request(core::push_action::kActionStats, Json::Value());
  EXPECT_TRUE(stats.status);
  EXPECT_EQ("Push", stats.data["name"].asString());
  // A number the module has no action for. It must be answered with an error, or the sender would
  // wait until its time-out.
  const Seen unknown = request(399, Json::Value());
  EXPECT_FALSE(unknown.status);
  EXPECT_THAT(answerText(unknown), HasSubstr("Unsupported CBT action: "));
}

// A listener that accepts TCP connections (in the kernel's backlog) and never answers, so a
// connect hangs in the TLS handshake until its time-out.
class SilentListener {
 public:
  // Port 0 lets the kernel choose a free port, so tests running side by side do not clash.
  // getsockname then writes the chosen port back into the same structure. accept() is never
  // called: the backlog completes the TCP handshake by itself.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("SilentListener: cannot listen");
    }
    // The port comes in network byte order and is turned round for use in an address text.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Stops the kernel while a connect is stuck in the TLS handshake. The stop has to wait until the
// connect has ended, because the worker is still using the client.
TEST_F(PushModuleTest, StopDuringAConnectWaitsForItInsteadOfFreeingTheClient) {
  SilentListener silent;
  settings(parse(R"({"ConnectTimeout": 3})"));
  Json::Value reg = certRegistration(ca.caCert);
  reg["BrokerAddress"] = "ssl://127.0.0.1:" + std::to_string(silent.port());
  // Not request(), which would wait for the answer and so let the connect end before the stop
  // begins.
  core->sendCBT(kPush, core::push_action::kConnect, reg);
  // The request to Dns is sent before the broker is dialled, so it tells that the worker is about
  // to connect.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return !requestsTo(dns, core::dns_action::kRecordServerNames).empty(); }));
  std::this_thread::sleep_for(300ms);  // the worker is inside the connect now
  const auto begin = std::chrono::steady_clock::now();
  harness->shutdown();  // terminate runs on this thread while the connect goes on
  harness->destroy();
  // Leaves nothing for TearDown, which would otherwise shut the same harness down a second time.
  harness.reset();
  // The connect gives up after 3 seconds, so 20 is a generous bound that still catches a stop that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_EQ(0u, certFilesLeft());
}

// A failed connect tells Core whether the broker was reached: nothing listening or nothing
// answering may pass when the broker is back, with the same registration; a broker that
// refuses the client's certificate or password will refuse it again.
TEST_F(PushModuleTest, AFailedConnectSaysWhetherTheBrokerWasReached) {
  testsupport::TempDir otherDir;
  const TestCa other = TestCa::create(otherDir.path());
  SilentListener silent;
  // The configured CA is the right one, so the case with the wrong password gets as far as the
  // broker's answer to it. The 2 seconds keep the case without an answer short.
  settings(parse(R"({"ConnectTimeout": 2, "BrokerCaFile": ")" + ca.caCert + "\"}"));
  // A complete, valid registration in which only the address leads nowhere, so nothing else can be
  // the reason for the failure.
  Json::Value nothingAnswers = certRegistration(ca.caCert);
  nothingAnswers["BrokerAddress"] = "ssl://127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* name;
    Json::Value registration;
    bool stopBroker;
    bool notReached;
  };
  // The stopped broker comes last because it stays stopped for the rest of the loop, and the cases
  // before it need it running.
  const Case cases[] = {
      {"the broker is of another CA", certRegistration(other.caCert), false, false},
      {"the broker refuses the password", passwordRegistration("wrong"), false, false},
      {"nothing answers", nothingAnswers, false, true},
      {"the broker is stopped", certRegistration(ca.caCert), true, true},
  };
  for (const Case& c : cases) {
    if (c.stopBroker) broker->stop();
    const Seen answer = request(core::push_action::kConnect, c.registration);
    EXPECT_FALSE(answer.status) << c.name;
    EXPECT_THAT(answerText(answer), HasSubstr("not connected to the broker at ")) << c.name;
    // The message begins alike in all cases, so Core can only tell them apart by this member: true
    // where trying again may help, false where the same registration would be refused again.
    EXPECT_EQ(c.notReached, answer.data[core::push_action::kBrokerNotReached].asBool())
        << c.name << ": " << answer.data;
  }
  // The same registration connects once the broker is back.
  broker->start();
  ASSERT_TRUE(request(core::push_action::kConnect, certRegistration(ca.caCert)).status);
  flush();
}

}  // namespace
