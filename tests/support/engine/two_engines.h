// A test fixture with two engines, one in each of two namespaces, and the test playing the
// link manager between them: tuning, tunnels "t" and the candidate exchange of link "L".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/child_process.h"
#include "support/coturn.h"
#include "support/engine/engine_harness_driver.h"
#include "support/netns.h"

namespace testsupport {

// Whether `event` is a LinkStateChange to `state` ("LINK_STATE_UP", ...).
bool IsLinkState(const Json::Value& event, const std::string& state);

// Whether `event` is a LinkStateChange of link `linkId` to `state`.
bool IsLinkState(const Json::Value& event, const std::string& state, const std::string& linkId);

// What a CreateLink offers besides the peer: TURN servers (none when `turn` is null) over
// UDP, and over TCP as well with `withTcp`; and the link's id.
struct LinkOptions {
  const Coturn* turn = nullptr;
  bool turnOnly = false;
  bool withTcp = false;
  std::string linkId = "L";
};

// CreateLink of link `options.linkId` in tunnel "t" to the peer at `peerVip`, carrying the
// peer's candidate texts (its CreateLink answer or a CasUpdate; null for the first request).
Json::Value CreateLinkRequest(const std::string& peerVip, const Json::Value& peerTexts,
                              const LinkOptions& options = {});

// An iperf3 server in `ns` bound to `address`, once it accepts connections (a connection
// from inside `ns` is how that is seen); it serves until stopped. Throws when it does not
// listen within 10 s.
std::unique_ptr<ChildProcess> StartIperfServer(const NetNs& ns, const std::string& address);

// An iperf3 TCP test of two seconds from `client` to a server in `server` bound to `address`
// (a tunnel address), with `extra` client options; the client's exit code, its output in
// `output`.
int RunIperf(const NetNs& client, const NetNs& server, const std::string& address,
             std::string* output, const std::vector<std::string>& extra = {});

class TwoEnginesTest : public ::testing::Test {
 protected:
  // Starts engine "a" in `a` and engine "b" in `b`, each with the extra environment given.
  void StartEngines(const NetNs& a, const NetNs& b, std::vector<std::string> envA = {},
                    std::vector<std::string> envB = {});
  // Shows both engines' logs when the test failed and stops them; a derived TearDown calls
  // this before it removes the namespaces.
  void TearDown() override;

  // Sends a request and waits up to `timeout` for its own answer (matched by transaction id);
  // null on time-out.
  Json::Value Ask(EngineHarness& e, Json::Value request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends UpdateMetadata with `fields` to both engines; whether both accepted it.
  bool Tune(const Json::Value& fields);
  // A rule of UpdateRules: the IP protocol number and, when `from` is not 0, the port range.
  struct PortRule {
    int protocol;
    int from = 0;
    int to = 0;
  };
  // Gives link "L" of tunnel "t" the rules link management gives each side of a non-mesh link
  // that a opens: a may open what `rules` allow, b may only answer. Fails the test when either
  // engine refuses them.
  void ApplyNonMeshRules(const std::vector<PortRule>& rules);
  // The same for link `linkId` between any two engines, `opener` the side that may open.
  void ApplyNonMeshRules(const std::vector<PortRule>& rules, EngineHarness& opener,
                         EngineHarness& answerer, const std::string& linkId);
  // Creates tunnel "t" on adapter `tapName` in both engines: a at `ipA`, b at `ipB`.
  void CreateTunnels(const std::string& tapName, const std::string& ipA, const std::string& ipB);
  // The exchange link management carries between the two devices, until both report the
  // link up within `timeout`; a's LINK_STATE_UP event goes to `upA` when given.
  void Connect(const LinkOptions& options, std::chrono::seconds timeout,
               Json::Value* upA = nullptr);
  // The same between any two engines: `opener` (tunnel address `openerVip`) and `answerer`
  // (`answererVip`) make link `options.linkId`, which an engine may hold beside others.
  void ConnectLink(EngineHarness& opener, const std::string& openerVip, EngineHarness& answerer,
                   const std::string& answererVip, const LinkOptions& options,
                   std::chrono::seconds timeout, Json::Value* upOpener = nullptr);

  TempDir dir;
  std::unique_ptr<EngineHarness> ea, eb;
  std::string vipA, vipB;  // the tunnel addresses, once created
  uint64_t transaction = 1u << 24;
};

}  // namespace testsupport
