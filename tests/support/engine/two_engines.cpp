/*
 * Drives two engines with JSON requests and carries what one answers into the request for the
 * other, until both report their link up. A test calls StartEngines first, then CreateTunnels,
 * which stores the tunnel addresses that Connect reads, and then Connect. Ask is the common path
 * for requests whose answer matters; link state arrives separately, as events. The iperf3 helpers
 * need only namespaces and an address to bind to.
 */
#include "support/engine/two_engines.h"

#include <iostream>
#include <stdexcept>

namespace testsupport {

// A missing member reads as null and equals no string, so other events, and the null of a wait
// that timed out, give false.
bool IsLinkState(const Json::Value& event, const std::string& state) {
  return event["Request"]["Command"] == "LinkStateChange" && event["Request"]["Data"] == state;
}

bool IsLinkState(const Json::Value& event, const std::string& state, const std::string& linkId) {
  return IsLinkState(event, state) && event["Request"]["LinkId"] == linkId;
}

Json::Value CreateLinkRequest(const std::string& peerVip, const Json::Value& peerTexts,
                              const LinkOptions& options) {
  Json::Value r;
  r["Command"] = "CreateLink";
  r["TunnelId"] = "t";
  r["LinkId"] = options.linkId;
  // Without a TURN server neither TurnOnly nor TurnServers appears in the request. With `withTcp`
  // the same server is listed twice, differing only in Transport.
  if (options.turn != nullptr) {
    r["TurnOnly"] = options.turnOnly;
    for (const char* transport : {"udp", "tcp"}) {
      if (std::string(transport) == "tcp" && !options.withTcp) continue;
      Json::Value server;
      server["Address"] = options.turn->address();
      server["User"] = options.turn->options().user;
      server["Password"] = options.turn->options().password;
      server["Transport"] = transport;
      server["Secure"] = false;
      r["TurnServers"].append(server);
    }
  }
  r["PeerInfo"]["UID"] = "peer-" + options.linkId;
  r["PeerInfo"]["VIP4"] = peerVip;
  // Anything but an object counts as "no peer texts yet": the first request of an exchange passes
  // null and so carries empty CAS and FPR and a false CasDone.
  r["PeerInfo"]["CAS"] = peerTexts.isObject() ? peerTexts["CAS"].asString() : "";
  r["PeerInfo"]["FPR"] = peerTexts.isObject() ? peerTexts["FPR"].asString() : "";
  r["PeerInfo"]["CasDone"] = peerTexts.isObject() && peerTexts["CasDone"].asBool();
  return r;
}

std::unique_ptr<ChildProcess> StartIperfServer(const NetNs& ns, const std::string& address) {
  // Not a one-shot server (-1): the probe of its port would be its one client.
  constexpr int kIperfPort = 5201;
  auto server = ns.start({"iperf3", "-s", "-B", address});
  bool listening = false;
  // The probe has to run inside `ns`, where `address` is bound; the test's own namespace may have
  // no route to it.
  ns.runOnThread(
      [&] { listening = waitForTcpPort(address, kIperfPort, std::chrono::seconds(10)); });
  if (!listening) {
    const std::string log = server->log();
    server->stop();
    throw std::runtime_error("iperf3 does not listen on " + address + ": " + log);
  }
  return server;
}

int RunIperf(const NetNs& client, const NetNs& server, const std::string& address,
             std::string* output, const std::vector<std::string>& extra) {
  auto listener = StartIperfServer(server, address);
  std::vector<std::string> argv = {"iperf3", "-c", address, "-t", "2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const int code = client.run(argv, output, std::chrono::seconds(30));
  // The server would go on serving after the client is done, so it is stopped here whatever the
  // exit code.
  listener->stop();
  return code;
}

void TwoEnginesTest::StartEngines(const NetNs& a, const NetNs& b, std::vector<std::string> envA,
                                  std::vector<std::string> envB) {
  ea = std::make_unique<EngineHarness>(a, "a", dir, std::move(envA));
  eb = std::make_unique<EngineHarness>(b, "b", dir, std::move(envB));
}

void TwoEnginesTest::TearDown() {
  // The logs are read through the harnesses, so this must come before the resets, which are
  // harmless when an engine was never started.
  if (HasFailure() && ea && eb) {
    std::cerr << "--- engine a\n" << ea->Log() << "\n--- engine b\n" << eb->Log() << "\n";
  }
  ea.reset();
  eb.reset();
}

Json::Value TwoEnginesTest::Ask(EngineHarness& e, Json::Value request,
                                std::chrono::milliseconds timeout) {
  // One counter serves both engines, so no id is used twice in a test; the first is 2^24 + 1. The
  // id goes into this function's own copy of the request, which lets Tune send one request to both
  // engines.
  const uint64_t id = ++transaction;
  request["TransactionId"] = Json::UInt64(id);
  const std::string command = request["Command"].asString();
  e.Send(request);
  return e.WaitFor(
      [&](const Json::Value& v) {
        return IsAnswerFor(v, command) && v["TransactionId"].asUInt64() == id;
      },
      timeout);
}

bool TwoEnginesTest::Tune(const Json::Value& fields) {
  Json::Value request = fields;
  request["Command"] = "UpdateMetadata";
  bool accepted = true;
  for (EngineHarness* e : {ea.get(), eb.get()}) {
    // Ask stands left of && so that the second engine gets the request even when the first refused
    // it.
    accepted = Ask(*e, request)["Response"]["Success"].asBool() && accepted;
  }
  return accepted;
}

void TwoEnginesTest::ApplyNonMeshRules(const std::vector<PortRule>& rules) {
  ApplyNonMeshRules(rules, *ea, *eb, "L");
}

void TwoEnginesTest::ApplyNonMeshRules(const std::vector<PortRule>& rules, EngineHarness& opener,
                                       EngineHarness& answerer, const std::string& linkId) {
  // Both sides get the same rule list with mirrored directions: the opener AllowOutgoing only, the
  // answerer AllowIncoming only. A rule {6, 5201, 5201} carries a port range, while {1} has `from`
  // 0 and names just the protocol.
  for (bool opens : {true, false}) {
    Json::Value request;
    request["Command"] = "UpdateRules";
    request["TunnelId"] = "t";
    request["LinkId"] = linkId;
    request["AllowOutgoing"] = opens;
    request["AllowIncoming"] = !opens;
    for (const PortRule& rule : rules) {
      Json::Value entry;
      entry["TransportId"] = rule.protocol;
      if (rule.from != 0) {
        entry["PortFrom"] = rule.from;
        entry["PortTo"] = rule.to;
      }
      request["Rules"].append(entry);
    }
    const Json::Value answer = Ask(opens ? opener : answerer, request);
    // A failed ASSERT returns from this function only: the answerer is then not asked, and the
    // calling test runs on unless it checks for a fatal failure.
    ASSERT_TRUE(answer["Response"]["Success"].asBool())
        << (opens ? "the opener" : "the answerer")
        << " refused the rules: " << answer.toStyledString();
  }
}

void TwoEnginesTest::CreateTunnels(const std::string& tapName, const std::string& ipA,
                                   const std::string& ipB) {
  // Kept for Connect, which names each engine's peer by these addresses.
  vipA = ipA;
  vipB = ipB;
  for (const auto& [e, ip] : {std::make_pair(ea.get(), ipA), std::make_pair(eb.get(), ipB)}) {
    const Json::Value answer = e->CreateTunnel(tapName, ip);
    ASSERT_TRUE(answer["Response"]["Success"].asBool()) << answer.toStyledString();
  }
}

void TwoEnginesTest::Connect(const LinkOptions& options, std::chrono::seconds timeout,
                             Json::Value* upA) {
  ConnectLink(*ea, vipA, *eb, vipB, options, timeout, upA);
}

// Each request names the other side's tunnel address. The opener's first answer feeds the
// answerer's request, and the answerer's answer feeds the opener's second. Each of the four waits
// gets the full `timeout`, so with 30 s the call may take up to two minutes.
void TwoEnginesTest::ConnectLink(EngineHarness& opener, const std::string& openerVip,
                                 EngineHarness& answerer, const std::string& answererVip,
                                 const LinkOptions& options, std::chrono::seconds timeout,
                                 Json::Value* upOpener) {
  // A CreateLink answers once the engine has its DTLS key, which a loaded machine may take a
  // while to make: each answer is given the time the whole link is given.
  const Json::Value fromOpener =
      Ask(opener, CreateLinkRequest(answererVip, Json::Value(), options), timeout);
  ASSERT_TRUE(fromOpener["Response"]["Success"].asBool()) << fromOpener.toStyledString();
  const Json::Value fromAnswerer = Ask(
      answerer, CreateLinkRequest(openerVip, fromOpener["Response"]["Message"], options), timeout);
  ASSERT_TRUE(fromAnswerer["Response"]["Success"].asBool()) << fromAnswerer.toStyledString();
  // Sent without waiting for its answer: the LINK_STATE_UP event below shows whether it worked.
  opener.Send(CreateLinkRequest(answererVip, fromAnswerer["Response"]["Message"], options));
  auto up = [&](const Json::Value& v) { return IsLinkState(v, "LINK_STATE_UP", options.linkId); };
  const Json::Value upEvent = opener.WaitFor(up, timeout);
  // Stored before the check, so after a time-out the caller finds null here.
  if (upOpener != nullptr) *upOpener = upEvent;
  ASSERT_FALSE(upEvent.isNull());
  ASSERT_FALSE(answerer.WaitFor(up, timeout).isNull());
}

}  // namespace testsupport
