// The service's default configuration document (embedded in the program) and the names of its
// sections and keys, shared by every reader so each name is written once.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace core {

// The embedded default document: every section and key with its default value.
const char* defaultConfigurationText();

// A setting that its module reads only when it starts (thread counts, sizes of tables made once,
// the listening sockets): the service restarts itself when the organisation changes one. Every
// other setting is read where it is used, or taken on by its module when the configuration
// changes, and so applies when it is given.
struct StartOnlySetting {
  const char* section;
  const char* key;
  const char* reader;  // the part of the service that reads it, as an administrator knows it
};
const std::vector<StartOnlySetting>& startOnlySettings();
// The start-only settings whose values differ between two effective configurations, each as
// "Section.Key (reader)", in the table's order.
std::vector<std::string> changedStartOnlySettings(const Json::Value& before,
                                                  const Json::Value& after);
// The start-only settings' values of an effective configuration, as "Section.Key": value (null
// for a missing one).
Json::Value startOnlyValues(const Json::Value& configuration);

namespace config {

// The client version written into Core.Version; a saved configuration must carry it to be used.
inline constexpr const char* kClientVersion = ORVANE_VERSION;

// Sections.
inline constexpr const char* kLogger = "Logger";
inline constexpr const char* kLinkManager = "LinkManager";
inline constexpr const char* kServerConnection = "ServerConnection";
inline constexpr const char* kUI = "UI";
inline constexpr const char* kPushNotification = "PushNotification";
inline constexpr const char* kCore = "Core";
// Core: milliseconds a burst of network events must be quiet before the change is reported
// (NetworkChangeSettle), and the longest wait from its first event (NetworkChangeLongest).
inline constexpr const char* kNetworkChangeSettle = "NetworkChangeSettle";
inline constexpr const char* kNetworkChangeLongest = "NetworkChangeLongest";
// Core: the interfaces the service uses (gathers link candidates on, follows for changes), by
// name. Empty (the default): every interface with a default route or a route the service's
// servers and peers are reached by. NetworkInterfaces not empty: those only;
// IgnoredNetworkInterfaces: never those.
inline constexpr const char* kNetworkInterfaces = "NetworkInterfaces";
inline constexpr const char* kIgnoredNetworkInterfaces = "IgnoredNetworkInterfaces";
inline constexpr const char* kTap = "Tap";
inline constexpr const char* kDns = "Dns";
inline constexpr const char* kConnectionHistory = "ConnectionHistory";
inline constexpr const char* kVersionUpdater = "VersionUpdater";
inline constexpr const char* kGeneral = "General";

// Logger.
inline constexpr const char* kLogLevel = "LogLevel";
inline constexpr const char* kDevice = "Device";
inline constexpr const char* kDirectory = "Directory";
inline constexpr const char* kCtrlLogFileName = "CtrlLogFileName";
inline constexpr const char* kMaxFileSize = "MaxFileSize";
inline constexpr const char* kMaxArchives = "MaxArchives";
inline constexpr const char* kMaxMemLines = "MaxMemLines";
inline constexpr const char* kFlushInterval = "FlushInterval";
inline constexpr const char* kConsoleLevel = "ConsoleLevel";
inline constexpr const char* kAutomaticLogsUpload = "AutomaticLogsUpload";
inline constexpr const char* kUploadHosts = "UploadHosts";
inline constexpr const char* kMaxErrorEventLen = "MaxErrorEventLen";
inline constexpr const char* kDeviceConsole = "Console";
inline constexpr const char* kDeviceFile = "File";
inline constexpr const char* kLevelDebug = "DEBUG";
inline constexpr const char* kLevelInfo = "INFO";
inline constexpr const char* kLevelWarn = "WARN";
inline constexpr const char* kLevelError = "ERROR";

// LinkManager (TimerInterval is shared with Core and VersionUpdater).
inline constexpr const char* kTimerInterval = "TimerInterval";
inline constexpr const char* kLinkSetupTimeout = "LinkSetupTimeout";
inline constexpr const char* kLinkBlockTimeout = "LinkBlockTimeout";
inline constexpr const char* kLinkStatusRetry = "LinkStatusRetry";
inline constexpr const char* kKeepConnectDelay = "KeepConnectDelay";
// Packets kept per link while it is being made (the oldest go first), and the back-off of
// discovery retries after a passing failure (seconds, doubling up to the maximum).
inline constexpr const char* kLinkPacketQueueSize = "LinkPacketQueueSize";
// A peer that does not answer (its link failed or went down) is tried again at the next packet
// once, then after PeerRetryDelay seconds, doubling with every further failure (lengthened by
// up to PeerRetryJitter of itself) up to PeerRetryMaxDelay.
inline constexpr const char* kPeerRetryDelay = "PeerRetryDelay";
inline constexpr const char* kPeerRetryMaxDelay = "PeerRetryMaxDelay";
inline constexpr const char* kPeerRetryJitter = "PeerRetryJitter";
// A peer that answered the set-up of a link whose path then failed (no connectivity check
// passed) is tried again at the next packet after each such failure for the first
// PeerRetryPathPeriod seconds of them, its attempts at least PeerRetryPathDelay seconds apart,
// then after waits doubling from that delay up to PeerRetryMaxDelay.
inline constexpr const char* kPeerRetryPathDelay = "PeerRetryPathDelay";
inline constexpr const char* kPeerRetryPathPeriod = "PeerRetryPathPeriod";
// While a link this device started waits for its peer's first answer, its set-up push goes
// again 0.5 s after the first, then after waits doubling up to SetupPushMaxInterval seconds,
// until the peer answers or the link ends: a peer that was away hears it soon after it is back.
inline constexpr const char* kSetupPushMaxInterval = "SetupPushMaxInterval";
// Discoveries that packets without a link may have waiting for the controller's answer at
// once; packets past it are dropped.
inline constexpr const char* kMaxPendingDiscoveries = "MaxPendingDiscoveries";
inline constexpr const char* kDiscoveryRetryDelay = "DiscoveryRetryDelay";
inline constexpr const char* kDiscoveryRetryMaxDelay = "DiscoveryRetryMaxDelay";
// A link left on TCP without a working UDP kind is made again after UdpRebuildDelay seconds
// (doubling with every attempt that finds no UDP, up to UdpRebuildMaxDelay); each attempt
// gets UdpRebuildWait seconds to carry traffic over UDP before it is given up. A delay of 0
// turns the rebuild off.
inline constexpr const char* kUdpRebuildDelay = "UdpRebuildDelay";
inline constexpr const char* kUdpRebuildMaxDelay = "UdpRebuildMaxDelay";
inline constexpr const char* kUdpRebuildWait = "UdpRebuildWait";
// Links that peers started and that are not up yet (waiting for their discovery or their
// set-up), in all and per sending device; a peer's push for a new link past either bound is
// dropped.
inline constexpr const char* kMaxPendingPeerLinks = "MaxPendingPeerLinks";
inline constexpr const char* kMaxPendingPeerLinksPerDevice = "MaxPendingPeerLinksPerDevice";
inline constexpr const char* kStun = "Stun";
inline constexpr const char* kNtp = "ntp";
// The SNTP server's port, and the largest clock offset (seconds) taken from it.
inline constexpr const char* kNtpPort = "ntpPort";
inline constexpr const char* kMaxClockOffset = "MaxClockOffset";
// The TURN relay the NAT-type test goes through.
inline constexpr const char* kNatTestRelayServer = "NatTestRelayServer";
inline constexpr const char* kLinkIdleTimeout = "LinkIdleTimeout";
inline constexpr const char* kLinkLRUConnectionsCacheSize = "LinkLRUConnectionsCacheSize";
inline constexpr const char* kTurnSpeedTestTimerInterval = "TurnSpeedTestTimerInterval";
inline constexpr const char* kTurnSpeedServerAmount = "TurnSpeedServerAmount";
inline constexpr const char* kNoIpv6 = "NoIpv6";
inline constexpr const char* kTurnTestParams = "TurnTestParams";
inline constexpr const char* kThroughputBufferSize = "ThroughputBufferSize";
inline constexpr const char* kThroughputLoopCount = "ThroughputLoopCount";
inline constexpr const char* kThroughputIgnoreCount = "ThroughputIgnoreCount";
inline constexpr const char* kLatencyBufferSize = "LatencyBufferSize";
inline constexpr const char* kLatencyLoopCount = "LatencyLoopCount";
inline constexpr const char* kLatencyIgnoreCount = "LatencyIgnoreCount";
inline constexpr const char* kMaxErrors = "MaxErrors";
inline constexpr const char* kThroughputWeight = "ThroughputWeight";

// ServerConnection.
inline constexpr const char* kServerAddress = "ServerAddress";
inline constexpr const char* kServerEventAddress = "ServerEventAddress";
inline constexpr const char* kApiVersion = "ApiVersion";
inline constexpr const char* kRetryCount = "RetryCount";
inline constexpr const char* kRetrySleepInterval = "RetrySleepInterval";
inline constexpr const char* kRetryMaxSleep = "RetryMaxSleep";
inline constexpr const char* kRequestTimeout = "RequestTimeout";
inline constexpr const char* kDownloadTimeout = "DownloadTimeout";
inline constexpr const char* kRetryStatusCodes = "RetryStatusCodes";
inline constexpr const char* kDnsServers = "DnsServers";
inline constexpr const char* kHttpsDnsServer = "HttpsDnsServer";
inline constexpr const char* kMaxPushSize = "MaxPushSize";
inline constexpr const char* kIpService = "IpService";
inline constexpr const char* kMaxStoredPendingCBT = "MaxStoredPendingCBT";
inline constexpr const char* kNumWorkerThreads = "NumWorkerThreads";

// UI.
inline constexpr const char* kPort = "Port";
inline constexpr const char* kAuth = "auth";
inline constexpr const char* kTimeoutSeconds = "TimeoutSeconds";
inline constexpr const char* kRateLimit = "RateLimit";
inline constexpr const char* kLogin = "Login";
inline constexpr const char* kDevices = "Devices";
inline constexpr const char* kMaxBodyBytes = "MaxBodyBytes";
inline constexpr const char* kDesktopProcessName = "DesktopProcessName";
inline constexpr const char* kMaxConnections = "MaxConnections";
inline constexpr const char* kMaxConnectionsPerUser = "MaxConnectionsPerUser";
inline constexpr const char* kIdleTimeoutSeconds = "IdleTimeoutSeconds";
inline constexpr const char* kBindRetryMaxSeconds = "BindRetryMaxSeconds";
inline constexpr const char* kPublicFolder = "PublicFolder";

// PushNotification.
inline constexpr const char* kBrokerAddress = "BrokerAddress";

// Core.
inline constexpr const char* kMetadataTimerInterval = "MetadataTimerInterval";
inline constexpr const char* kSecuredLoginKeyInterval = "SecuredLoginKeyInterval";
inline constexpr const char* kAllowAutoLogin = "AllowAutoLogin";
inline constexpr const char* kRelayLocationCacheSize = "RelayLocationCacheSize";
inline constexpr const char* kRelayLocationAgedData = "RelayLocationAgedData";
// Share of a login or push retry delay added at random (0 to 1; default 0.5, not in the
// embedded defaults).
inline constexpr const char* kRetryJitter = "RetryJitter";
// First wait in milliseconds before a failed key login is tried again (default 1000, not in the
// embedded defaults); each further failure doubles it, up to 32 s.
inline constexpr const char* kLoginRetryDelay = "LoginRetryDelay";
// The shortest and the longest wait in milliseconds before a lost broker connection, or a
// connect that did not reach the broker, is tried again (defaults 250 and 32000; in between a
// quarter of the time the broker has been away); neither is in the embedded defaults.
inline constexpr const char* kPushReconnectDelay = "PushReconnectDelay";
inline constexpr const char* kPushReconnectMaxDelay = "PushReconnectMaxDelay";
inline constexpr const char* kVersion = "Version";

// Tap: seconds an engine request may wait for its answer before it is failed.
inline constexpr const char* kEngineRequestTimeout = "EngineRequestTimeout";

// Dns.
inline constexpr const char* kOrvaneDnsResolveIp = "OrvaneDnsResolveIp";
inline constexpr const char* kOrvaneDnsAllowlist = "OrvaneDnsAllowlist";
inline constexpr const char* kHostnameTTL = "HostnameTTL";
inline constexpr const char* kDnsServerAddress = "DnsServerAddress";
inline constexpr const char* kDnsEnable = "DnsEnable";
inline constexpr const char* kDnsBlockedLinksTimer = "DnsBlockedLinksTimer";
inline constexpr const char* kDnsFetchDelayMs = "DnsFetchDelayMs";
inline constexpr const char* kResolverBackend = "ResolverBackend";
inline constexpr const char* kResolvectlPath = "ResolvectlPath";
inline constexpr const char* kResolvedRuntimeDir = "ResolvedRuntimeDir";
inline constexpr const char* kResolvConfPath = "ResolvConfPath";
inline constexpr const char* kResolverCommandTimeout = "ResolverCommandTimeout";
inline constexpr const char* kDnsPort = "DnsPort";
inline constexpr const char* kDnsPollTimeoutMs = "DnsPollTimeoutMs";
inline constexpr const char* kPendingQueryTimeoutMs = "PendingQueryTimeoutMs";
inline constexpr const char* kMaxPendingQueries = "MaxPendingQueries";
inline constexpr const char* kMappedAnswerTTL = "MappedAnswerTTL";
inline constexpr const char* kMaxStaticMappings = "MaxStaticMappings";
inline constexpr const char* kMaxLearntNames = "MaxLearntNames";
inline constexpr const char* kListenSocketRetries = "ListenSocketRetries";
inline constexpr const char* kListenSocketRetryDelayMs = "ListenSocketRetryDelayMs";

// ConnectionHistory.
inline constexpr const char* kMaxHistoryDbEvents = "MaxHistoryDbEvents";
inline constexpr const char* kMaxHistoryDbBytes = "MaxHistoryDbBytes";

// VersionUpdater.
inline constexpr const char* kVersionUpdateInterval = "VersionUpdateInterval";
inline constexpr const char* kVersionInfoUrl = "VersionInfoUrl";
inline constexpr const char* kVersionPath = "VersionPath";
inline constexpr const char* kMaxDownloadRetries = "MaxDownloadRetries";

// General.
inline constexpr const char* kPriorityCbtActions = "PriorityCbtActions";

}  // namespace config
}  // namespace core
