// LinkPair: two LinkManager harnesses, devices a (100.64.0.5) and b (100.64.0.6),
// each with its tunnel, joined by a fake controller that answers their discoveries (Server
// 208) from a script and relays their link pushes (Server 204) to the other side's Push
// publication, stamping the sender's device id as the controller does.
#pragma once

#include <json/json.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/linkmanager/link_manager_harness.h"

namespace orvane::test {

class LinkPair {
 public:
  // How the controller answers one discovery.
  struct Discovery {
    std::string policyId;    // not empty: a refusal with this "error"."policyId"
    std::string failure;     // not empty: status false with this text ("0", "503", "410", ...)
    std::string deviceUuid;  // not empty: the device named in the answer instead of the real one
    std::string vexoIp;      // not empty: its IPv4 overlay address instead of the real one
    std::string vexoIp6;     // not empty: its IPv6 overlay address instead of the real one
    Json::Value routes;      // not null: the answer's "routes" (relays, STUN servers)
    Json::Value gatewayIps;  // not null: the answer's "gatewayIps" (the ranges a gateway serves)
    bool keepConnected = false;
    Json::Value policy;  // the v2lan's "policy" (null: none)
    bool held = false;   // not answered until releaseDiscoveries (a controller slow to answer)

    static Discovery accept() { return {}; }
    static Discovery hold();
    static Discovery refuse(const std::string& policyId);
    static Discovery fail(const std::string& status);
  };

  static constexpr int kA = 0;
  static constexpr int kB = 1;
  // Device, link and network ids have the controller's shape (a GUID), as peers check.
  static const char* deviceOf(int side) {
    return side == kA ? "a0000000-0000-4000-8000-00000000000a"
                      : "b0000000-0000-4000-8000-00000000000b";
  }
  static const char* addressOf(int side) { return side == kA ? "100.64.0.5" : "100.64.0.6"; }
  static const char* address6Of(int side) { return side == kA ? "fd00::5" : "fd00::6"; }
  static constexpr const char* kV2lanId = "11111111-0000-4000-8000-000000000001";

  // `pushRequest`: how both sides' Push fakes answer requests (null: status true, the params).
  explicit LinkPair(const Json::Value& overrides = Json::Value(),
                    RecordingModule::Hook pushRequest = nullptr);
  ~LinkPair();
  LinkPair(const LinkPair&) = delete;
  LinkPair& operator=(const LinkPair&) = delete;

  LinkManagerHarness& side(int which) { return which == kA ? *a_ : *b_; }
  LinkManagerHarness& a() { return *a_; }
  LinkManagerHarness& b() { return *b_; }
  // The tunnel id of a side (known once the pair is made).
  std::string tunnelOf(int which) const { return tunnels_[which]; }

  // The standing answer to discoveries asked by `asker`, and one-shot answers before it.
  void setDiscovery(int asker, Discovery answer);
  void queueDiscovery(int asker, Discovery answer);
  // Answers the discoveries held for `asker` so far, oldest first, as `answer` says.
  void releaseDiscoveries(int asker, const Discovery& answer = Discovery::accept());
  // How many discoveries of `asker` are held.
  std::size_t heldDiscoveries(int asker) const;
  // The answer text of the relay's next pushes from `sender` (empty: delivered, status true).
  void failPushes(int sender, const std::string& status);
  // While false, pushes from `sender` are answered but not delivered.
  void deliverPushes(int sender, bool deliver);
  // The pushes from `sender` the relay answered but did not deliver, in order. The Server
  // module records a push before the relay handles it: a test that turns delivery back on
  // waits for the push here, not in the module's record, or the push may still be delivered.
  std::vector<Json::Value> withheldPushes(int sender) const;

  // The controller's answer body to a discovery by `asker` of the other side.
  static Json::Value discoveryAnswer(int asker, const Discovery& how);

  // The engine notification LinkStateChange for a link of a side.
  void linkUp(int which, const std::string& linkId, bool p2p = true, bool tcp = false);
  void linkDown(int which, const std::string& linkId, const Json::Value& stats = Json::Value());
  // The engine notification that every kind of the link fell silent at once (LINK_STATE_SILENT).
  void linkSilent(int which, const std::string& linkId);
  // The engine notification that an up link's traffic moved to another kind (LINK_STATE_ACTIVE),
  // with whether a UDP kind still works.
  // `udpTrying`: whether a UDP kind is still up or connecting (left out when not given).
  void linkKind(int which, const std::string& linkId, bool p2p, bool tcp, bool udpUp,
                std::optional<bool> udpTrying = std::nullopt);

 private:
  struct Relay;
  Json::Value stateChange(int which, const std::string& linkId, const char* data) const;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<LinkManagerHarness> a_;
  std::unique_ptr<LinkManagerHarness> b_;
  std::string tunnels_[2];
};

}  // namespace orvane::test
