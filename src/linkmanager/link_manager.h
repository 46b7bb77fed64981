// core::LinkManager: module 5, which keeps the device's tunnels in line with the controller's
// topology through the engine interface module, and answers the other modules' link queries.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "linkmanager/engine_control_requests.h"
#include "linkmanager/host_resolver.h"
#include "linkmanager/organisation_devices.h"
#include "linkmanager/path_check.h"
#include "linkmanager/peer_retry.h"
#include "linkmanager/policy.h"
#include "linkmanager/recent_connections.h"
#include "linkmanager/request_cache.h"
#include "linkmanager/request_pacer.h"
#include "linkmanager/tunnel.h"
#include "linkmanager/turn_ranking.h"
#include "runtime/address_utils.h"
#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"

class PushMessage;

namespace core {

class CFxSubscription;
class SharedPreferences;

class LinkManager : public ControllerModule {
 public:
  // How many forgotten link ids are remembered, so that late pushes for them are ignored.
  static constexpr std::size_t kRemovedConnections = 10;
  // Set-up pushes a link sends at most while its peer has not answered (its repeats stop there).
  static constexpr std::int32_t kMostSetupPushes = 12;
  // The recent-connections file.
  static constexpr const char* kRecentConnectionsFile = "lru_connections.json";

  // The preferences file shared with the Server module, and the keys of the best relay.
  static constexpr const char* kPreferencesFile = "server.json";
  static constexpr const char* kBestTurnServerId = "bestTurnServerId";
  static constexpr const char* kBestTurnServerTime = "bestTurnServerTime";
  // Interface names of the tunnels: this prefix and a counter.
  static constexpr const char* kInterfacePrefix = "orvane";
  // Whether the link's own candidates name one of `gone`, or name no local address at all.
  static bool linkUsesAddress(const Link& link, const std::vector<std::string>& gone);
  // The addresses of the host candidates among `cas` (the link's own candidate texts).
  static std::vector<std::string> hostAddresses(const std::string& cas);
  // Whether a connected link lost its path in a change that took `gone`: none of its host
  // addresses is left, or the kernel's route from each to the link's path address (its peer,
  // or its relay) now leaves through another interface (see NetworkPath). Without host
  // addresses, whether any address went.
  static bool connectedLinkMoved(const Link& link, const std::vector<std::string>& gone);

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
  // "MainDiskEncrypted", "Unknown" (only with facts not known: their names)} written into `out`.
  static void writePosture(const policy::PostureFacts& facts, Json::Value& out);

  explicit LinkManager(CfxHandle* handle, HostNetwork network = HostNetwork::system(),
                       PostureReader posture = systemPosture());
  ~LinkManager() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  int workerThreadCount() override { return 1; }
  void timerMethod() override;
  int timerInterval() override;
  // The configured STUN servers for a link whose discovery named none.
  static std::vector<std::string> configuredStun();
  void terminate() override;

  // The route entry {"VIp", "IpPrefixLen", "ipv4"} of a network.
  static Json::Value routeEntryJson(const Cidr& route);
  // The others' ranges less the machine's own addresses (interfaces, default gateways, DNS
  // servers; IPv4 only) and less the device's own ranges, as a merged list of blocks.
  static std::vector<Cidr> gatewayRoutes(std::list<AddressUtils::IpRange> others,
                                         const std::list<AddressUtils::IpRange>& own,
                                         const HostNetwork& network);
  // The device's own ranges as a merged list of blocks: what it serves to its peers.
  static std::vector<Cidr> servedRoutes(const std::list<AddressUtils::IpRange>& own);
  // The served ranges as route entries, for the engine's "ServedRanges".
  Json::Value servedRangesJson() const;

 private:
  using TunnelPtr = std::shared_ptr<Tunnel>;

  // Dispatch (link_manager.cpp).
  void processRequest(CBTPtr& cbt, int action) override;
  void processResponse(CBTPtr& cbt, int action) override;
  void handleControlMessage(const CBTPtr& cbt);
  void handleTick(const CBTPtr& cbt);
  // A number of section LinkManager, or fallback when it is missing or not a number.
  static double setting(const char* key, double fallback);
  static std::int64_t nowMs();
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
  // A link not up by its deadline (its setup timeout after its last touch) ends then, measured
  // on the monotonic clock: a timer per link, set when it is made and again when it was
  // touched meanwhile. The tick's check stays as a second net.
  void armDeadline(const std::string& tunnelId, const Link& link);
  void handleLinkDeadline(const CBTPtr& cbt);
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

  // Link life cycle (link_manager_links.cpp).
  void handleCreateLinkRequest(const CBTPtr& cbt);
  void handleDeleteLinkRequest(const CBTPtr& cbt);
  void handleResetLinksRequest(const CBTPtr& cbt);
  void reDiscoverInitiatedLinks(const CBTPtr& cbt);
  std::string createLink(const TunnelPtr& tunnel, const std::string& ipv4, const std::string& ipv6,
                         std::int32_t port, std::int32_t transportId, const std::string& reason,
                         const std::string& predecessorId);
  void sendDiscovery(const std::string& tunnelId, const Link& link, const std::string& reason,
                     const std::string& turnServerId);
  void reDiscoverLink(const std::string& tunnelId, const Link& link);
  void reconnectAllLinks();
  void handleDiscoveryResponse(const CBTPtr& cbt);
  // A discovery that failed for a passing reason (no answer, 5xx): asked again after a delay
  // that doubles with every failure. One retry waits per link at a time, however many
  // discoveries of it failed meanwhile.
  void retryDiscovery(const std::string& tunnelId, const Link& link);
  // The scheduled retry of a link's discovery (request 503 with "LinkId").
  void runDiscoveryRetry(const Json::Value& params);
  // A link this device started sends its set-up push again after `delayMs`, then after waits
  // doubling up to LinkManager.SetupPushMaxInterval, while its peer has not answered: a peer
  // that only just started, or whose push connection came back later than this one's, missed
  // the earlier pushes, and a peer that was away for a while hears the next one once back.
  void resendSetupPush(const std::string& tunnelId, const Link& link, int delayMs);
  void scheduleSetupPush(const std::string& tunnelId, const std::string& linkId,
                         std::uint64_t series, int delayMs);
  void handleResendSetup(const CBTPtr& cbt);
  // The machine's network changed: links whose own candidates name an address that went (or
  // that name none this side can check) are ended and, on the side that made them, made anew
  // at once; discoveries waiting for a retry ask again, and peers being retried may be tried
  // by their next packet.
  void handleNetworkChanged(const CBTPtr& cbt);
  void refuseLink(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link, const CBT::Response& r);
  void acceptDiscovery(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                       const Json::Value& data, const Json::Value& request);
  bool transitionLink(const std::string& tunnelId, Link& link);
  void handleCreateLinkResponse(const CBTPtr& cbt);
  void closeLink(const std::string& tunnelId, const Tunnel::LinkPtr& link, const std::string& code,
                 const std::string& reason);
  void forgetLink(const std::string& tunnelId, const std::string& linkId);
  // Tells ServiceHealth how many links are up, direct and relayed (the service's state line).
  void reportLinkCounts() const;
  void sendRemoveLink(const std::string& tunnelId, const std::string& linkId,
                      const std::string& reason);
  void sendIcmpUnreachable(const std::string& tunnelId, const std::string& packet, int code);
  // Answers every queued packet of the link with that ICMP code and empties the queue.
  void refusePackets(const std::string& tunnelId, Link& link, int code);
  // A link holds at most one registration of its network's push topic: every 301 it sent
  // is matched by one 302 when it goes (or when its topic changes).
  void subscribeLinkTopic(const Link& link);
  void unsubscribeLinkTopic(const Link& link);
  // What the module holds for a link beside its record (its retry, its topic registration)
  // is let go; every way a link leaves ends here.
  void releaseLink(const std::string& linkId);
  // The link's registration of its push topic, if it holds one, is given back (302).
  void releaseLinkTopic(const std::string& linkId);
  void announceRelayUrls(const Link& link);
  void askRelayLocation(const std::string& tunnelId, const Link& link);
  TunnelPtr findTunnel(const std::string& tunnelId) const;
  Tunnel::LinkPtr findLink(const std::string& tunnelId, const std::string& linkId) const;
  TunnelPtr findTunnelOfLink(const std::string& linkId) const;
  // Tunnels in ascending order of their ids.
  std::vector<TunnelPtr> sortedTunnels() const;
  // Records DISCONNECTED for a connected link and FAILED for any other, with the reason.
  void recordEnd(const std::string& tunnelId, const Link& link, const std::string& reason);
  void handleRemoveAllLinks(const CBTPtr& cbt);
  // The links of a tunnel that is being closed: the peers are told, the ends recorded.
  void endTunnelLinks(const Tunnel& tunnel);
  void queuePacket(Link& link, const std::string& packet);

  // Peer link-setup exchange (link_manager_peer.cpp).
  // This device's id: the one of its login, else the one its topology names.
  std::string deviceId() const;
  // A link push from another device is taken only when its ids have the shape the controller
  // gives them (a GUID; an id of any other shape or size is dropped with one throttled line),
  // it names this device as the receiver and another device as the sender.
  bool admitLinkPush(const PushMessage& push);
  // Logs a dropped link push at most once a minute per kind, with the count held back.
  void logLinkPushDrop(const std::string& kind, const std::string& text);
  void sendLinkPush(const std::string& tunnelId, const Link& link, PushType kind,
                    const std::string& reason, const std::string& remoteId);
  void sendSipPush(const std::string& tunnelId, Link& link);
  // Both links lead to the same peer device in the same network.
  static bool samePeerAndNetwork(const Link& a, const Link& b);
  // Whether the tunnel holds a link other than `link` to the same peer in the same network.
  bool holdsOtherLink(const std::string& tunnelId, const Link& link) const;
  // A LINK_ERROR push, only once the link has left A_DISCOVERY (before, the peer knows nothing).
  void sendLinkError(const std::string& tunnelId, const Link& link, const std::string& reason);
  void handlePushSip(const PushMessage& push);
  // True when a new link from this sender stays within the bounds of links that peers
  // started and that are not up yet; else the push is dropped (logged once a minute per
  // sender).
  bool admitPeerLink(const std::string& sender);
  // A peer's link whose discovery answer does not confirm the peer: dropped, the peer told.
  // Said once a minute per kind of refusal.
  void refusePeerLink(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link, const std::string& why,
                      const std::string& kind);
  // This device's overlay addresses and the machine's own (IPv6 in canonical form).
  std::vector<std::string> ownAddresses() const;
  // Why a discovery answer may not be used (empty: it may): its overlay addresses must be
  // unicast addresses of the overlay network, not this device's, and the IPv4 one the address
  // asked for (or a gateway serving it); the IPv6 one when only IPv6 was asked for.
  std::string answerFault(const Tunnel& tunnel, const Json::Value& data,
                          const Json::Value& request) const;
  // Ends the link whose answer was refused (one line a minute); other links stay as they are.
  void refuseAnswer(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link, const std::string& target,
                    const std::string& why);
  // A relay or STUN server text the link may hand to the engine: a host that is not written as
  // a loopback, multicast, broadcast, unspecified or own address, nor named localhost.
  bool usableServer(const std::string& server, const std::vector<std::string>& own) const;
  // Drops the link's unusable relay and STUN servers (one line a minute); the rest are kept.
  void dropUnusableRelays(Link& link);
  // Whether `address` is an overlay address of this device's own tunnels.
  bool isOwnAddress(const std::string& address) const;
  // A link this device started whose discovery named this device itself ends at once: its
  // address is refused for the block time, its packets are answered host unreachable.
  void endLinkToSelf(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                     const std::string& target);
  void handlePush(const PushMessage& push);
  void handleCasUpdate(const Json::Value& notification);
  void handleSendLinkPushResponse(const CBTPtr& cbt);
  void handleV2lanPush(const Json::Value& message);
  void applyV2lanUpdate(const V2lan& v2lan, const std::string& tunnelId, Link& link);
  void handleV2lanGatewayIpsUpdate(const Json::Value& message);

  // Engine notifications, blocking and routes (link_manager_notifications.cpp).
  void handleReqRouteUpdate(const Json::Value& notification);
  // Whether a packet for `target` without a link may start one now: the peer's retry wait is
  // over and fewer discoveries of its rank than the bound wait for their answer. Discoveries
  // for known targets (devices the controller names, peers), for addresses a program kept
  // sending to and for new addresses each have that bound, so that a sweep of addresses,
  // fresh or repeated, cannot hold back a device. A packet that may not is dropped and
  // counted (logged once a minute per reason).
  bool mayStartLink(const std::string& target, Link::DiscoveryRank rank);
  // The link's peer did not answer (the link failed or went down, or the controller says the
  // peer is unreachable): its next link waits as the retry policy says.
  void notePeerUnanswered(const Link& link);
  void notePeerAnswered(const Link& link);
  // The name under which the retry policy counts the link's peer.
  static const std::string& peerKey(const Link& link);
  void handleLinkStateChanged(const Json::Value& notification);
  // The link ended as the engine reported it down (closed, events sent). `peerAtFault`: its
  // peer counts as unanswered for the retry policy.
  void linkDown(const std::string& tunnelId, const Tunnel::LinkPtr& link, const Json::Value& stats,
                const std::string& reason, bool peerAtFault);
  // Every kind of the link fell silent at once after traffic (LINK_STATE_SILENT): the
  // controller connections are checked (PathCheck paces it).
  void handlePathSilent(const std::string& tunnelId, const Link& link);
  // The Push module's answer to the check. When it had to make the push connection anew, the
  // way out lost its state: the links that fell silent with it are ended at once (the next
  // packet makes them anew) and the set-up pushes still unanswered go again.
  void handlePathCheckResponse(const CBTPtr& cbt);
  void handlePeerLinkBlocked(const Json::Value& notification);
  // The engine moved a link's traffic to another kind or its UDP kinds stopped or started
  // working (LINK_STATE_ACTIVE).
  void handleActiveKind(const std::string& tunnelId, Link& link, const Json::Value& notification);
  // The link's kind flags and used relay from an up or active-kind notification.
  static void readLinkKind(Link& link, const Json::Value& notification);
  // The link takes over from its predecessor, which is closed.
  void replacePredecessor(const std::string& tunnelId, Link& link);
  // A link that came up, from a peer that holds no other link to this device, replaces every
  // older link to that peer in its network that was up before it was made: those are the
  // peer's links of an earlier run, or ones it gave up, and carry nothing. Both sides of
  // two such links can only ever pick the same (older) one, never the new one.
  void replaceStaleLinks(const std::string& tunnelId, const Link& link);
  // Ends a link that another one replaces: recorded with `code`, the engine and the peer told.
  void endReplacedLink(const std::string& tunnelId, const Link& old, const std::string& code,
                       const std::string& reason);
  // Rebuilding the UDP kinds of a link left on TCP (link_manager_links.cpp).
  void scheduleUdpRebuild(const std::string& tunnelId, Link& link);
  // Drops a link made to bring UDP back (its predecessor stays) and tells the peer.
  void endUdpAttempt(const std::string& tunnelId, Link& link);
  void handleUdpRebuild(const CBTPtr& cbt);
  void handleLinkBlockResponse(const CBTPtr& cbt);
  void handleNatTestRequest(const CBTPtr& cbt);
  void handleNatTestResponse(const CBTPtr& cbt);
  void sendBlockLink(const std::string& tunnelId, const Link& link, bool block);
  void sendData(const std::string& tunnelId, const std::string& packet, const std::string& linkId);
  void recheckLinkPolicy(const std::string& tunnelId, const Link& link, std::int64_t now);
  void sendLinkEvent(const std::string& tunnelId, const Link& link, const std::string& updateType,
                     const std::string& subType, EventType type, const std::string& reason);
  void sendDisconnectedEvent(const std::string& tunnelId, const Link& link,
                             const std::string& reason);
  void sendFailedEvent(const std::string& tunnelId, const Link& link, const std::string& reason);
  void sendLinkUpdateEvent(const std::string& tunnelId, const Link& link,
                           const std::string& subType);
  void sendBlockedEvent(const std::string& tunnelId, const Link& link, EventType type);
  // The v2lan, peer and relay members shared by the link-up and link-down records.
  Json::Value linkHistoryBase(const Link& link) const;
  void sendLinkUpEvent(const Link& link);
  void sendLinkDownEvent(const Link& link, const Json::Value& stats);

  // Status polling and recent connections (link_manager_status.cpp).
  // The offline and idle rules; a rules change closes idle links of that v2lan only (of every
  // v2lan when changedV2lan is empty).
  void applyStatusRules(const Json::Value& stats, bool rulesChange,
                        const std::string& changedV2lan);
  void enrichStats(Json::Value& stats) const;
  void recordLruConnection(Link& link);
  void removeLruConnection(const Link& link);
  void saveLruConnections();
  void loadLruConnections(const CBTPtr& cbt);

  // Pushes (link_manager_push.cpp).
  void processPush(const CBTPtr& cbt);
  void dispatchPush(const PushMessage& push);
  void handleGatewayUpdate(const Json::Value& message);
  void handleGatewayIpsUpdate(const Json::Value& message);

  // The organisation's devices (link_manager_devices.cpp). The list is asked of the controller
  // when a tunnel comes up, every kDeviceListRefreshMs and after pushes that change devices or
  // networks (one request at a time), and each change goes to the engine.
  static constexpr std::int64_t kDeviceListRefreshMs = 600000;
  // Pushes that say the devices changed ask again at most this often: a stream of them, which
  // a device whose posts the controller relays as they are can send, costs the controller a
  // request every few seconds, not one per push.
  static constexpr std::int64_t kDeviceListPushSpacingMs = 5000;
  void askOrganisationDevices();
  // A push said the devices or networks changed: asks now, or once the spacing has passed.
  void noteOrganisationChanged();
  void handleOrganisationDevices(const CBTPtr& cbt);
  void sendNamedDestinations();
  // A discovery answer named a device: its overlay addresses join the engine's named ones.
  void noteDiscoveredDevice(const Json::Value& answer);
  // Logout, sleep or a new identity: the list is forgotten, answers still on their way too.
  void forgetOrganisationDevices();
  // The tick's step: asks again once the list is kDeviceListRefreshMs old.
  void refreshOrganisationDevices();

  // Answers about links and the device (link_manager_answers.cpp).
  void handleIpRequest(const CBTPtr& cbt);
  Json::Value listLinks() const;
  void handleLinkStatsRequest(const CBTPtr& cbt);
  void handleQueryLinkResponse(const CBTPtr& cbt);
  void handleGetDnsMappingRequest(const CBTPtr& cbt);

  // Posture facts (link_manager_posture.cpp). A reader that throws leaves the facts as last
  // known (logged once).
  policy::PostureFacts readPosture();
  // Stores the facts; true when they differ from the stored ones or none were stored.
  bool storePosture(const policy::PostureFacts& facts);
  void handlePostureRequest(const CBTPtr& cbt);
  void sendPosture(const CBTPtr& cbt);
  void checkPosture();
  // The SNTP offset of LinkManager.ntp, taken only within LinkManager.MaxClockOffset.
  void measureClockOffset();

  // TURN relays, tests and ranking (link_manager_turn.cpp).
  void scheduleTurnTest();
  void handleGetTurnRoutesResponse(const CBTPtr& cbt);
  void runNextTurnTest();
  void handleTurnTestResponse(const CBTPtr& cbt);
  void rankTurnServers();
  void reportTurnTestResults();
  void handleRelayLocationResponse(const CBTPtr& cbt);
  // The best relay is forgotten here and in "server.json".
  void forgetBestRelay();
  // Cancels the test under way, if any, and empties the run.
  void cancelTurnTest();

  HostNetwork network_;
  PostureReader postureReader_;
  // Looks up relay host names for askRelayLocation on its own thread; it sends the location
  // request (Core 722) from there and touches no record. Stopped in terminate.
  HostResolver relayResolver_;

  // Everything below is touched only on the module's single worker thread (initialize runs
  // before the worker starts), so it needs no lock (a confinement that Clang's thread-safety
  // analysis cannot check; the members with locks of their own are annotated for it).
  std::unordered_map<std::string, TunnelPtr> tunnels_;
  // The engine's answer to each confirmed tunnel's CreateTunnel, given again to a repeated 400.
  std::unordered_map<std::string, Json::Value> tunnelData_;
  // The engine requests (CreateTunnel, RemoveTunnel) each tunnel waits for, with their parents.
  std::unordered_map<std::string, std::vector<CBTPtr>> tunnelRequests_;
  RequestCache requestCache_;
  // The ids of the most recently forgotten links; the value is true until a late set-up push
  // for the link was said in the log.
  RecentList<std::string, bool> removedConnections_{kRemovedConnections};
  LruConnections lruConnections_;
  // When each peer that stopped answering may be tried again.
  PeerRetry peerRetry_;
  PathCheck pathCheck_;
  // When the last check found the push connection dead and made it anew (steady
  // milliseconds; 0: none yet).
  std::int64_t pathRenewedMs_ = 0;
  // Packets without a link dropped while their peer's retry waits, or past the bound of
  // discoveries waiting for an answer.
  std::uint64_t retryWaitDrops_ = 0;
  std::uint64_t pendingBoundDrops_ = 0;
  LogThrottle routeDrops_{std::chrono::minutes(1)};
  // Per link: discovery failures in a row (for the back-off of its retries) and the token of
  // the one retry scheduled (0: none).
  struct DiscoveryRetry {
    int failures = 0;
    std::uint64_t scheduled = 0;
  };
  std::unordered_map<std::string, DiscoveryRetry> discoveryRetries_;
  std::uint64_t retryTokens_ = 0;
  // Per link, the token of its current series of set-up pushes sent again (resendSetupPush): a
  // new series replaces an earlier one. An entry goes with its link, or at the first step
  // after the link was answered.
  std::unordered_map<std::string, std::uint64_t> setupResends_;
  // The push topic each link registered (link id -> topic).
  std::unordered_map<std::string, std::string> linkTopics_;
  // New links from peers: the discoveries they cost, paced per sending device and in all.
  RequestPacer peerDiscoveries_{{8, std::chrono::seconds(1)}, {64, std::chrono::milliseconds(250)}};
  std::uint64_t pacedPeerLinks_ = 0;
  // Discoveries that failed for now and are asked again: said once a minute.
  LogThrottle discoveryRetriesLog_{std::chrono::minutes(1)};
  // Pushes dropped for a new link past the bounds or the pace: once a minute per reason.
  LogThrottle peerLinkDrops_{std::chrono::minutes(1)};
  // Discovery answers refused or cut (bad overlay address, unusable relays), by kind.
  LogThrottle badAnswers_{std::chrono::minutes(1)};
  // Peers' links refused on their discovery answer, by kind of refusal.
  LogThrottle peerRefusals_{std::chrono::minutes(1)};
  // Link pushes dropped for their ids, their receiver or their sender, by kind of drop.
  LogThrottle linkPushDrops_{std::chrono::minutes(1)};
  // Links that could not be made, by cause: at warning once in a while, at information between.
  LogThrottle failedLinks_{std::chrono::minutes(5)};
  // The device id the topology named (used while the login's id is not known).
  std::string topologyDeviceId_;
  std::shared_ptr<CFxSubscription> linkEvents_;
  SharedPreferences* preferences_ = nullptr;
  std::string bestTurnServerId_;
  // When the relays were tested last (core::steadyMs); none: a test is due.
  std::optional<std::int64_t> lastTurnTestMs_;
  // The relays of the current test run and the one under test (== size: none).
  std::vector<TurnTestEntry> turnTestList_;
  std::size_t turnTestIndex_ = 0;
  int interfaceCounter_ = 0;
  std::vector<Cidr> gatewayRoutes_;
  std::vector<Cidr> dnsRoutes_;
  // The ranges this device serves as a gateway (its own gateway ranges), as merged blocks.
  std::vector<Cidr> servedRoutes_;
  std::string dnsTunnelId_;
  std::int32_t tickCounter_ = 1;
  std::int64_t clockOffset_ = 0;
  bool postureKnown_ = false;
  bool postureReadFailed_ = false;
  // Stored facts start unset: no password, lock time 0, no antivirus, disk not encrypted.
  policy::PostureFacts posture_{false, 0, {}, false};
  OrganisationDevices organisationDevices_;
  std::uint64_t devicesGeneration_ = 0;
  bool devicesAsking_ = false;
  bool devicesAgain_ = false;
  bool devicesAskScheduled_ = false;   // a delayed kAskOrganisationDevices is on its way
  std::int64_t devicesAskedAtMs_ = 0;  // steady; 0: never asked
  std::uint32_t multicastAddress_ = 0;
  std::int32_t multicastPrefixLength_ = 4;
};

}  // namespace core
