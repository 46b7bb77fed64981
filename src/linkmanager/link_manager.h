// core::LinkManager: module 5, which keeps the device's tunnels in line with the controller's
// topology through the engine interface module, and answers the other modules' link queries.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "linkmanager/engine_control_requests.h"
#include "linkmanager/policy.h"
#include "linkmanager/request_cache.h"
#include "linkmanager/tunnel.h"
#include "runtime/address_utils.h"
#include "runtime/controller_module.h"

class PushMessage;

namespace core {

class CFxSubscription;
class SharedPreferences;

class LinkManager : public ControllerModule {
 public:
  // Requests this module answers.
  static constexpr int kCreateTunnelAction = 400;
  static constexpr int kPostureReportAction = 401;
  static constexpr int kLinkEventAction = 402;
  static constexpr int kCloseTunnelsAction = 403;
  static constexpr int kLinkStatsAction = 405;
  static constexpr int kTunnelAddressAction = 406;
  static constexpr int kRemoveAllLinksAction = 500;
  static constexpr int kLoadRecentAction = 501;
  static constexpr int kDeleteLinkAction = 502;
  static constexpr int kRediscoverAction = 503;
  static constexpr int kResetLinksAction = 504;
  static constexpr int kCreateLinkAction = 505;
  static constexpr int kDnsMappingAction = 506;
  static constexpr int kDnsRoutesAction = 507;
  static constexpr int kNatTestAction = 508;
  static constexpr int kListLinksAction = 509;
  static constexpr int kGetDnsMappingAction = 510;
  static constexpr int kPostureAction = 511;
  static constexpr int kStatusAction = 512;
  static constexpr int kTickAction = 513;
  static constexpr int kActionStatsAction = 514;

  // Publications this module hears.
  static constexpr int kIdentityChanged = 218;
  static constexpr int kPushPublication = 303;

  // Server (module 3) request: the device-context report.
  static constexpr int kServerPostureReport = 205;

  // The preferences file shared with the Server module, and the keys of the best relay.
  static constexpr const char* kPreferencesFile = "server.json";
  static constexpr const char* kBestTurnServerId = "bestTurnServerId";
  static constexpr const char* kBestTurnServerTime = "bestTurnServerTime";
  // Interface names of the tunnels: this prefix and a counter.
  static constexpr const char* kInterfacePrefix = "Kyvo-";

  // What the machine reports about its own network. system() reads the running system; tests
  // give fixed answers.
  struct HostNetwork {
    std::function<std::vector<std::string>()> localIps;
    std::function<std::vector<std::string>()> gatewayIps;
    std::function<std::vector<std::string>()> dnsServerIps;
    std::function<bool()> ipv6Enabled;
    static HostNetwork system();
  };

  // Reads the device's posture facts afresh; an empty reader gives the facts of a device that
  // reports nothing (policy::PostureFacts as constructed).
  using PostureReader = std::function<policy::PostureFacts()>;
  // The reader of this machine's facts (console user, screen lock, antivirus, disk).
  static PostureReader systemPosture();
  // The posture document {"HasLock", "LockTime", "AntiVirus" (only with a product),
  // "MainDiskEncrypted"} written into `out`.
  static void writePosture(const policy::PostureFacts& facts, Json::Value& out);

  explicit LinkManager(CfxHandle* handle, HostNetwork network = HostNetwork::system(),
                       PostureReader posture = systemPosture());
  ~LinkManager() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  int workerThreadCount() override { return 1; }
  void timerMethod() override;
  int timerInterval() override;

  // The route entry {"VIp", "IpPrefixLen", "ipv4"} of a network.
  static Json::Value routeEntryJson(const Cidr& route);
  // The others' ranges less the machine's own addresses (interfaces, default gateways, DNS
  // servers; IPv4 only) and less the device's own ranges, as a merged list of blocks.
  static std::vector<Cidr> gatewayRoutes(std::list<AddressUtils::IpRange> others,
                                         const std::list<AddressUtils::IpRange>& own,
                                         const HostNetwork& network);

 private:
  using TunnelPtr = std::shared_ptr<Tunnel>;

  // Dispatch (link_manager.cpp).
  void processRequest(CBTPtr& cbt, int action);
  void processResponse(CBTPtr& cbt, int action);
  void answer(const CBTPtr& cbt, bool status);
  void answerText(const CBTPtr& cbt, const std::string& text, bool status);
  // Gives the answer's response to its parent, unlinks it and completes the parent.
  void passUp(const CBTPtr& answer);
  void handleControlMessage(const CBTPtr& cbt);
  void handleTick(const CBTPtr& cbt);
  // Link life-cycle actions and answers that this build does not handle yet.
  void notYetSupported(const CBTPtr& cbt);
  // True when tunnels and links get no IPv6: LinkManager.NoIpv6 set, or IPv6 off on the machine.
  bool ipv6Off() const;
  TunnelPtr firstTunnel() const;

  // Tunnels (link_manager_tunnels.cpp).
  void handleCreateTunnelRequest(const CBTPtr& cbt);
  void answerExistingTunnel(const CBTPtr& cbt, const Tunnel& tunnel);
  void handleCreateTunnelResponse(const CBTPtr& cbt);
  void restoreBestRelay();
  void handleCloseTunnelRequest(const CBTPtr& cbt);
  void handleCloseTunnelRes(const CBTPtr& cbt);
  void sendRemoveTunnel(const std::string& tunnelId, const CBTPtr& parent);
  void trackRequest(const std::string& tunnelId, const CBTPtr& request);
  void untrackRequest(const std::string& tunnelId, const CBTPtr& request);
  // Forgets a tunnel; when none is left, the per-tunnel state starts again from scratch.
  void forgetTunnel(const std::string& tunnelId, bool resetWhenEmpty);
  void checkTunnelTimeouts();
  void dropTimedOutTunnel(const TunnelPtr& tunnel);
  void cleanupIncompleteLink(const std::string& tunnelId, const Link& link);
  void handleSetDnsMapping(const CBTPtr& cbt);
  void handleDnsStaticRoutes(const CBTPtr& cbt);
  void sendStaticRoutes();
  void sendCreateLink(const std::string& tunnelId, const Link& link);
  void sendLinkRules(const std::string& tunnelId, const Link& link);
  std::list<AddressUtils::IpRange> readRanges(const Json::Value& ips) const;
  // The address ranges of the gateways whose `key` member equals ownValue go to `own`, the
  // others' to `others`, in the gateways' order.
  void splitGatewayRanges(const Json::Value& gateways, const char* key, const std::string& ownValue,
                          std::list<AddressUtils::IpRange>& others,
                          std::list<AddressUtils::IpRange>& own) const;

  // Pushes (link_manager_push.cpp).
  void processPush(const CBTPtr& cbt);
  void dispatchPush(const PushMessage& push);
  void handleGatewayUpdate(const Json::Value& message);
  void handleGatewayIpsUpdate(const Json::Value& message);

  // Answers about links and the device (link_manager_answers.cpp).
  void handleIpRequest(const CBTPtr& cbt);
  Json::Value listLinks() const;
  void handleLinkStatsRequest(const CBTPtr& cbt);
  void handleQueryLinkResponse(const CBTPtr& cbt);
  void handleGetDnsMappingRequest(const CBTPtr& cbt);
  void handleRemoveAllLinks(const CBTPtr& cbt);
  policy::PostureFacts readPosture() const;
  // Stores the facts; true when they differ from the stored ones or none were stored.
  bool storePosture(const policy::PostureFacts& facts);
  void handlePostureRequest(const CBTPtr& cbt);
  void sendPosture(const CBTPtr& cbt);
  void checkPosture();

  HostNetwork network_;
  PostureReader postureReader_;

  // Everything below is touched only on the module's single worker thread (initialize runs
  // before the worker starts), so it needs no lock.
  std::unordered_map<std::string, TunnelPtr> tunnels_;
  // The engine's answer to each confirmed tunnel's CreateTunnel, given again to a repeated 400.
  std::unordered_map<std::string, Json::Value> tunnelData_;
  // The engine requests (CreateTunnel, RemoveTunnel) each tunnel waits for, with their parents.
  std::unordered_map<std::string, std::vector<CBTPtr>> tunnelRequests_;
  RequestCache requestCache_;
  std::shared_ptr<CFxSubscription> linkEvents_;
  SharedPreferences* preferences_ = nullptr;
  std::vector<std::string> defaultStun_;
  std::string bestTurnServerId_;
  std::int64_t lastTurnTestTime_ = 0;
  int interfaceCounter_ = 0;
  std::vector<Cidr> gatewayRoutes_;
  std::vector<Cidr> dnsRoutes_;
  std::string dnsTunnelId_;
  std::int32_t tickCounter_ = 1;
  std::int64_t clockOffset_ = 0;
  bool postureKnown_ = false;
  // Stored facts start unset: no password, lock time 0, no antivirus, disk not encrypted.
  policy::PostureFacts posture_{false, 0, {}, false};
  std::uint32_t multicastAddress_ = 0;
  std::int32_t multicastPrefixLength_ = 4;
};

}  // namespace core
