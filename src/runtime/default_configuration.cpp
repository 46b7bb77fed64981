/*
 * Holds the default configuration as JSON text and the table of settings that take effect only at
 * a start. The text is handed out unparsed, and parsing it is up to the caller.
 * changedStartOnlySettings and startOnlyValues both walk the table and read through
 * startOnlyValue, so a row added there reaches the comparison and the listing alike. They work on
 * the configurations passed in and do not merge in the defaults themselves, so a caller has to
 * pass effective configurations, with the defaults already applied.
 */
#include "runtime/default_configuration.h"

namespace core {

namespace {

// Host names and URLs below are deployment values; the controller's configuration replaces
// them where a deployment differs.
constexpr const char* kDefaultConfiguration = R"json({
  "Logger": {
    "LogLevel": "ERROR",
    "Device": "Both",
    "Directory": "./logs/",
    "CtrlLogFileName": "orvane.log",
    "MaxFileSize": 1000000,
    "MaxArchives": 5,
    "MaxMemLines": 200,
    "FlushInterval": 10,
    "ConsoleLevel": "",
    "AutomaticLogsUpload": true,
    "UploadHosts": [],
    "MaxErrorEventLen": 100000
  },
  "LinkManager": {
    "TimerInterval": 60,
    "LinkSetupTimeout": 120,
    "LinkBlockTimeout": 30,
    "LinkStatusRetry": 2,
    "KeepConnectDelay": 5,
    "LinkPacketQueueSize": 64,
    "DiscoveryRetryDelay": 2,
    "DiscoveryRetryMaxDelay": 60,
    "UdpRebuildDelay": 10,
    "UdpRebuildMaxDelay": 120,
    "UdpRebuildWait": 20,
    "MaxPendingPeerLinks": 64,
    "MaxPendingPeerLinksPerDevice": 8,
    "Stun": ["stun.l.google.com:19302", "stun1.l.google.com:19302"],
    "ntp": "pool.ntp.org",
    "ntpPort": 123,
    "MaxClockOffset": 86400,
    "NatTestRelayServer": "relay.orvane.io",
    "LinkIdleTimeout": 2,
    "LinkLRUConnectionsCacheSize": 10,
    "TurnSpeedTestTimerInterval": 3600,
    "TurnSpeedServerAmount": 4,
    "NoIpv6": false,
    "TurnTestParams": {
      "ThroughputBufferSize": 1000,
      "ThroughputLoopCount": 100,
      "ThroughputIgnoreCount": 10,
      "LatencyBufferSize": 100,
      "LatencyLoopCount": 100,
      "LatencyIgnoreCount": 10,
      "MaxErrors": 10,
      "ThroughputWeight": 0.5
    }
  },
  "ServerConnection": {
    "ServerAddress": "https://api.orvane.io",
    "ServerEventAddress": "https://api.orvane.io",
    "ApiVersion": "v1.2",
    "RetryCount": 4,
    "RetrySleepInterval": 3000,
    "RetryMaxSleep": 30000,
    "RequestTimeout": 30000,
    "DownloadTimeout": 300000,
    "RetryStatusCodes": [500, 520, 504],
    "DnsServers": "1.1.1.1,8.8.8.8",
    "HttpsDnsServer": "https://cloudflare-dns.com/dns-query",
    "MaxPushSize": 1800,
    "IpService": "api.ipify.org",
    "MaxStoredPendingCBT": 30,
    "NumWorkerThreads": 2,
    "ExtraCaFile": "",
    "UploadTimeout": 300000,
    "MaxOfflineEvents": 500,
    "AnonymousMetadataToken": ""
  },
  "UI": {
    "Port": 5802,
    "auth": "",
    "TimeoutSeconds": 3600,
    "MaxBodyBytes": 65536,
    "DesktopProcessName": "orvane-ui",
    "MaxConnections": 128,
    "MaxConnectionsPerUser": 32,
    "IdleTimeoutSeconds": 5,
    "BindRetryMaxSeconds": 30,
    "PublicFolder": "/run/orvane",
    "RateLimit": {
      "Login": 3,
      "Devices": 10
    }
  },
  "PushNotification": {
    "BrokerAddress": "",
    "BrokerCaFile": "",
    "MaxMessageBytes": 2097152,
    "MaxSplitAmount": 2048,
    "MaxSplitBytes": 8388608,
    "SplitExpirySeconds": 600,
    "MaxSplitMessages": 256,
    "MaxSplitBytesPerSender": 2097152,
    "MaxSplitMessagesPerSender": 16,
    "SplitReportSeconds": 60,
    "ConnectTimeout": 15
  },
  "Core": {
    "TimerInterval": 300,
    "MetadataTimerInterval": 86400,
    "SecuredLoginKeyInterval": 7,
    "AllowAutoLogin": true,
    "RelayLocationCacheSize": 50,
    "RelayLocationAgedData": 86400000,
    "NetworkInterfaces": [],
    "IgnoredNetworkInterfaces": []
  },
  "Tap": {
    "LinkConcurrentAIO": 3,
    "TestNumMessagesThroughput": 20,
    "TestNumMessagesLatency": 20,
    "TestMessageSizeThroughput": 1000,
    "TestMessageSizeLatency": 100,
    "TestIntervalMilli": 60000,
    "TestWaitTime": 10000,
    "TestMaxWeight": 2,
    "TestThroughputWeight": 0.3,
    "TestLatencyWeight": 0.7,
    "TestP2PTieBreak": 0.98,
    "TurnTestExpirationMilli": 90000,
    "TurnTestConnectionExpirationMilli": 15000,
    "MaxInterfaceValidations": 10,
    "LinkMaxConnectingTime": 30000,
    "EngineRequestTimeout": 120
  },
  "Dns": {
    "OrvaneDnsResolveIp": "8.8.8.8",
    "OrvaneDnsAllowlist": ["orvane.b2clogin.com", "login.orvane.io"],
    "HostnameTTL": 600,
    "DnsServerAddress": "100.100.100.101",
    "DnsEnable": true,
    "DnsBlockedLinksTimer": 120,
    "DnsFetchDelayMs": 1000,
    "ResolverBackend": "auto",
    "ResolvectlPath": "/usr/bin/resolvectl",
    "ResolvedRuntimeDir": "/run/systemd/resolve",
    "ResolvConfPath": "/etc/resolv.conf",
    "ResolverCommandTimeout": 10,
    "DnsPort": 53,
    "DnsPollTimeoutMs": 10000,
    "PendingQueryTimeoutMs": 5000,
    "MaxPendingQueries": 256,
    "MappedAnswerTTL": 60,
    "MaxStaticMappings": 4096,
    "MaxLearntNames": 1024,
    "ListenSocketRetries": 5,
    "ListenSocketRetryDelayMs": 2000
  },
  "ConnectionHistory": {
    "MaxHistoryDbEvents": 500,
    "MaxHistoryDbBytes": 524288
  },
  "VersionUpdater": {
    "TimerInterval": 300,
    "VersionUpdateInterval": 3600,
    "VersionInfoUrl": "https://downloads.orvane.io/Release/",
    "VersionPath": "version",
    "MaxDownloadRetries": 3
  },
  "General": {
    "PriorityCbtActions": [200, 715, 704, 230, 905, 512, 123]
  }
}
)json";

}  // namespace

// The pointer refers to a string constant that lives as long as the process, so callers may keep
// it and must not free it.
const char* defaultConfigurationText() { return kDefaultConfiguration; }

const std::vector<StartOnlySetting>& startOnlySettings() {
  using namespace config;
  // Built once, at the first call, and shared by reference afterwards; the language makes that
  // first construction thread-safe. The rows hold bare pointers, so their texts must be constants
  // that outlive the table. A section or key spelled differently from the configuration reads as
  // null on both sides and would never show up as a change, and a row entered twice would be
  // reported twice. The two network watcher keys are not in the default document, so they read as
  // null until a configuration gives them.
  static const std::vector<StartOnlySetting> settings = {
      {kLinkManager, kLinkLRUConnectionsCacheSize, "link manager"},
      {kServerConnection, kRetryCount, "controller connection"},
      {kServerConnection, kRetrySleepInterval, "controller connection"},
      {kServerConnection, kRetryMaxSleep, "controller connection"},
      {kServerConnection, kRetryStatusCodes, "controller connection"},
      {kServerConnection, kMaxStoredPendingCBT, "controller connection"},
      {kServerConnection, kNumWorkerThreads, "controller connection"},
      {kServerConnection, "MaxOfflineEvents", "controller connection"},
      {kCore, kRelayLocationCacheSize, "session"},
      {kCore, kNetworkChangeSettle, "network watcher"},
      {kCore, kNetworkChangeLongest, "network watcher"},
      {kUI, kMaxConnections, "local API"},
      {kUI, kIdleTimeoutSeconds, "local API"},
      {kUI, kBindRetryMaxSeconds, "local API"},
      {kTap, kEngineRequestTimeout, "engine interface"},
      {kDns, kOrvaneDnsResolveIp, "DNS resolver"},
      {kDns, kDnsPort, "DNS resolver"},
      {kDns, kDnsPollTimeoutMs, "DNS resolver"},
      {kDns, kPendingQueryTimeoutMs, "DNS resolver"},
      {kDns, kMaxPendingQueries, "DNS resolver"},
      {kDns, kMappedAnswerTTL, "DNS resolver"},
      {kDns, kMaxStaticMappings, "DNS resolver"},
      {kDns, kMaxLearntNames, "DNS resolver"},
      {kDns, kListenSocketRetries, "DNS resolver"},
      {kDns, kListenSocketRetryDelayMs, "DNS resolver"},
      {kConnectionHistory, kMaxHistoryDbEvents, "connection history"},
      {kConnectionHistory, kMaxHistoryDbBytes, "connection history"},
      {kGeneral, kPriorityCbtActions, "every module"},
  };
  return settings;
}

namespace {

// A setting's value in an effective configuration; a section that is no object reads as having
// none of its keys.
Json::Value startOnlyValue(const Json::Value& configuration, const StartOnlySetting& setting) {
  // JsonCpp accepts a text key only on an object or a null value, so the type is checked before
  // each lookup. Both branches yield references to values that outlive this function, so nothing
  // is copied yet. Looking up a missing section in a const value gives null and does not insert
  // it.
  const Json::Value& section =
      configuration.isObject() ? configuration[setting.section] : Json::Value::nullSingleton();
  // Returns a copy, so the result does not depend on the configuration staying alive. A missing
  // key, an explicit null and a section of the wrong type all come out as the same null.
  return section.isObject() ? section[setting.key] : Json::Value();
}

}  // namespace

std::vector<std::string> changedStartOnlySettings(const Json::Value& before,
                                                  const Json::Value& after) {
  std::vector<std::string> changed;
  for (const StartOnlySetting& setting : startOnlySettings()) {
    // JsonCpp compares type as well as content, so 2 and "2" count as different, and so does a
    // list with the same numbers in another order, such as [500, 520, 504] against [500, 504,
    // 520]. A key present on one side only differs from null and is reported; one missing on both
    // sides is not.
    if (startOnlyValue(before, setting) != startOnlyValue(after, setting)) {
      // Raising NumWorkerThreads from 2 to 4 adds "ServerConnection.NumWorkerThreads (controller
      // connection)". The section is made a std::string first because two C strings cannot be
      // joined with +.
      changed.push_back(std::string(setting.section) + "." + setting.key + " (" + setting.reader +
                        ")");
    }
  }
  return changed;
}

Json::Value startOnlyValues(const Json::Value& configuration) {
  Json::Value values(Json::objectValue);
  for (const StartOnlySetting& setting : startOnlySettings()) {
    // The dot is part of one flat member name, not a path into nested objects, so the result has a
    // single level: "Dns.DnsPort" with 53, for example. Each row of the table gets its member even
    // when the value is null, which lets a reader tell a setting without a value from one that is
    // not start-only. Json::Value keeps its members sorted by name, so the table's order is not
    // kept here as it is in changedStartOnlySettings.
    values[std::string(setting.section) + "." + setting.key] =
        startOnlyValue(configuration, setting);
  }
  return values;
}

}  // namespace core
