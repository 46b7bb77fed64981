// core::DnsModule: module 9, the DNS module — keeps the device's view of the organisation's
// DNS, links to the DNS gateways, the local resolver (through its query handler) and the
// system resolver's configuration in line with the controller's data and pushes.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dns/dns_configuration.h"
#include "dns/dns_data.h"
#include "dns/dns_query_handler.h"
#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"
#include "runtime/secure_storage.h"

namespace core {

class DnsModule : public ControllerModule {
 public:
  static constexpr const char* kSecureStorageFile = "securedDns.json";
  static constexpr const char* kSecuredMaskKey = "DNS_SECURED_MASK";
  static constexpr const char* kSecuredIpKey = "DNS_SECURED_IP";
  static constexpr int kDnsPort = 53;
  // Gateway domains (a gateway and one of its names) one DNS configuration may route; the rest
  // is dropped with one warning. Far above an organisation's few gateways with a few names
  // each, and what the system resolver is handed for routing stays a list it can hold.
  static constexpr std::size_t kMaxGatewayNames = 8192;
  // Network topics one DNS configuration may have this device subscribe to (a device is in a
  // few networks), and the longest topic taken; the rest is dropped with one warning.
  static constexpr std::size_t kMaxNetworkTopics = 1024;
  static constexpr std::size_t kMaxTopicBytes = 1024;
  static constexpr int kUdpProtocol = 17;

  // What a test may put in place of the production parts; empty members get the production
  // ones (the Linux secure storage on kSecureStorageFile, the Linux resolver configuration,
  // the system's UDP sockets).
  struct Parts {
    std::unique_ptr<ISecureStorage> storage;
    std::unique_ptr<IDnsConfiguration> configuration;
    DnsQueryHandler::SocketFactory socketFactory;
  };

  explicit DnsModule(CfxHandle* handle, Parts parts = {});
  // Stops the query handler and, outside gateway mode, puts the system resolver back.
  ~DnsModule() override;

  // LinkManager's answer to the network map request (510) becomes the answer of the request
  // it was made for (904): its response, or a failure when it carries none. Returns that
  // request when it is now to be completed, else null.
  static CBTPtr takeMapOfNetworkAnswer(const CBTPtr& answer);

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  int workerThreadCount() override { return 1; }
  void timerMethod() override;
  int timerInterval() override;
  // Ends the handler's receive thread before the kernel goes, so that no callback reaches a
  // stopped kernel.
  void terminate() override;

  DnsData& data() { return data_; }
  DnsQueryHandler& handler() { return *handler_; }
  IDnsConfiguration& configuration() { return *configuration_; }

 private:
  using Topics = std::unordered_set<std::string>;

  void processRequest(CBTPtr& cbt, int action) override;
  void processResponse(CBTPtr& cbt, int action) override;

  // Requests (dns_module.cpp).
  void handleLoginConfiguration(const CBTPtr& cbt);
  void handleLogout(const CBTPtr& cbt);
  // The engine's TunnelState notifications (Tap's publication): the tunnel device made again.
  void handleTunnelState(const CBTPtr& cbt);
  void handleDnsMapping(const CBTPtr& cbt);
  void handleAllowList(const CBTPtr& cbt);
  void handleStatus(const CBTPtr& cbt);
  void handlePush(const CBTPtr& cbt);
  // A pushed DNS change is only a reason to ask the controller for the DNS configuration
  // (another device can post to this device's push topic): one fetch, DnsFetchDelayMs after
  // the first push, serves every push until it is sent.
  void scheduleDnsFetch(const std::string& why);
  void handleDnsMapOfNetwork(const CBTPtr& answer);

  // Callbacks of the query handler, called on its threads.
  void onDnsMapping(const std::string& gateway, const std::string& staticIp,
                    const std::string& realIp, std::uint32_t mask, bool ipv4);
  void onDnsAddress(const Json::Value& address);
  void closeCallbacks();

  // The organisation's view (dns_module_view.cpp).
  void handleDnsConfiguration(const Json::Value& configuration);
  void handleDnsDevices(const Json::Value& devices);
  // What one DNS configuration's devices left out, told once for the whole configuration.
  struct DeviceTally {
    std::size_t names = 0;       // gateway domains taken so far
    std::size_t overNames = 0;   // dropped for kMaxGatewayNames
    std::size_t badNames = 0;    // not host names
    std::size_t noAddress = 0;   // devices without an IPv4 address
    std::string firstNoAddress;  // the first of those, printable
  };
  // True when the device was taken (it has an IPv4 address).
  bool handleDnsDevice(const Json::Value& device, DeviceTally& tally);
  // Gateway mode: the domains the organisation routes to this device, from its own entry
  // among the DNS devices (the one with its overlay address).
  void handleOwnDnsDevice(const Json::Value& devices);
  void handleDnsSubnets(const Json::Value& ipv4, const Json::Value& ipv6);
  void handleNewTopics(const Json::Value& topics);
  void handleHostnameConfiguration(const Json::Value& configuration);
  void handleGatewayIps(const Json::Value& ranges);
  void removeGateway(const GwInfo& gateway);
  void addServerHostnames();
  void clearCaches();
  void applyDomains(bool flush);

  // Links to the DNS gateways (dns_gateway_links.cpp).
  void createGatewayLink(const std::string& address);
  void handleCreateLinkResponse(const Json::Value& answer);
  void handleLinkEvent(const CBTPtr& cbt);
  void handleBlockedGateway(GwInfo gateway, bool wasConnected);
  void handlCreateBlockedLink();

  bool gatewayMode_ = false;
  std::string ownIpv4_;  // the tunnel's address, from the login configuration (worker only)
  std::unique_ptr<ISecureStorage> storage_;
  std::unique_ptr<IDnsConfiguration> configuration_;
  DnsData data_;
  std::unique_ptr<DnsQueryHandler> handler_;  // destroyed before data_ and configuration_
  Topics topics_;                             // worker only
  std::unordered_map<GwInfo, std::string, GwInfoHash> blockedGateways_;  // worker only
  // When the scheduled fetch of the DNS configuration goes out (worker only).
  std::optional<std::chrono::steady_clock::time_point> fetchAt_;
  // False from terminate on: the handler's callbacks send nothing more. A callback holds
  // callbackMutex_ while it checks the flag and sends, so terminate, which takes it to clear
  // the flag, waits for a send in progress. Taken after the handler's mutex.
  std::mutex callbackMutex_;
  // Pushes this module cannot use: said once a minute with a count, whatever their sender sends.
  LogThrottle pushDrops_{std::chrono::minutes(1)};
  bool callbacksOpen_ = true;
  bool constructed_ = false;
  int settingsListener_ = 0;  // the configuration's change listener (0: none)
};

}  // namespace core
