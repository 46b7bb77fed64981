/*
 * Runs a real LinkManager and engine interface on one kernel, with a scripted engine behind them
 * and recording fakes as their neighbours. The constructor resets the shared configuration and the
 * server.json preferences, scripts the engine's tunnel reply, and then starts the modules in a
 * fixed order. A test's request leaves through one of the fakes, and its answer is found by tag in
 * that same fake's record. Pushes take another path: they are published on the subscription that
 * the Push fake creates while it initializes.
 */
#include "support/linkmanager/link_manager_harness.h"

#include "linkmanager/skiffen_interface.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/cfx_subscription.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/shared_preferences.h"
#include "support/session/session_setup.h"

namespace orvane::test {

using core::ModuleType;

namespace {

// Merges `from` into `into`, members of objects recursively.
void merge(Json::Value& into, const Json::Value& from) {
  // A null `from`, which is what Options::overrides holds by default, changes nothing.
  if (!from.isObject()) return;
  for (const auto& name : from.getMemberNames()) {
    // Two objects are merged; any other pair is replaced whole, arrays included. With
    // {"LinkManager": {"TimerInterval": 5}} over the harness settings, TimerInterval goes from 0
    // to 5 and "ntp" stays "".
    if (from[name].isObject() && into[name].isObject()) {
      merge(into[name], from[name]);
    } else {
      into[name] = from[name];
    }
  }
}

}  // namespace

// Each reader captures its own copy of the argument, so it can be called after this function
// returns and gives the same answer every time.
core::LinkManager::HostNetwork LinkManagerHarness::fixedNetwork(std::vector<std::string> localIps,
                                                                std::vector<std::string> gateways,
                                                                std::vector<std::string> dnsServers,
                                                                bool ipv6Enabled) {
  core::LinkManager::HostNetwork network;
  network.localIps = [localIps] { return localIps; };
  network.gatewayIps = [gateways] { return gateways; };
  network.dnsServerIps = [dnsServers] { return dnsServers; };
  network.ipv6Enabled = [ipv6Enabled] { return ipv6Enabled; };
  return network;
}

Json::Value LinkManagerHarness::topology(
    const std::string& ipv4, const std::vector<std::pair<std::string, std::string>>& ranges) {
  Json::Value t(Json::objectValue);
  t["vexoIpV4"] = ipv4;
  t["vexoSubnetV4"]["mask"] = 10;
  t["vexoIpV6"] = "fd00:0:0:0::5";
  t["vexoSubnetV6"]["mask"] = 64;
  t["deviceUuid"] = "dev-self";
  t["subnet"]["mask"] = 10;
  t["gateway"] = false;
  t["dnsSubnetV4"]["base"] = "100.100.0.0";
  t["dnsSubnetV4"]["mask"] = 16;
  t["dnsSubnetV6"]["base"] = "fd00:100::";
  t["dnsSubnetV6"]["mask"] = 64;
  Json::Value gateway(Json::objectValue);
  gateway["deviceUuid"] = "dev-gw";
  // With no ranges the loop does not run, and the gateway then has no "ips" member at all rather
  // than an empty array.
  for (const auto& entry : ranges) {
    Json::Value range(Json::objectValue);
    range["from"] = entry.first;
    range["to"] = entry.second;
    gateway["ips"].append(range);
  }
  t["gateways"].append(gateway);
  return t;
}

// Copies values from the request under the names the message uses, so the tunnel id in the reply
// matches the one LinkManager sent. A member missing from the request becomes null.
Json::Value LinkManagerHarness::tunnelMessage(const Json::Value& request) {
  Json::Value message(Json::objectValue);
  message["TunnelId"] = request["TunnelId"];
  message["TunnelName"] = request["TapName"];
  message["Ipv4"] = request["IP4"];
  message["Netmask"] = request["IP4PrefixLen"];
  message["Vlinks"] = Json::Value(Json::arrayValue);
  return message;
}

LinkManagerHarness::LinkManagerHarness(Options options)
    : engine_(std::make_shared<testsupport::ScriptedEngine>()), kernel_(options.tickUnitMs) {
  processFolder();  // state files of this process live in a folder of their own
  Json::Value settings(Json::objectValue);
  settings["LinkManager"]["TimerInterval"] = 0;
  settings["LinkManager"]["ntp"] = "";
  settings["Core"]["TimerInterval"] = 0;
  // Merged last, so a test's value wins over the zeros and empty strings set above.
  merge(settings, options.overrides);
  // Overrides merge over the effective configuration: without the defaults first, an earlier
  // test's overrides (a short setup timeout, a fast tick) would still hold here.
  core::Configuration::getInstance().loadDefaults();
  core::Configuration::getInstance().setOverrides(settings);
  // Empties the preferences before any module starts, so that values stored by an earlier harness
  // in the process are not read by this one.
  auto editor = core::SharedPreferences::getSharedPreferences("server.json")->edit();
  editor->clear();
  editor->commit();

  // Scripted before the modules start, so the reply is in place for the first CreateTunnel.
  engine_->scriptWith("CreateTunnel", [](const testsupport::ScriptedEngine::Received& r) {
    return testsupport::ScriptedEngine::Reply::now(true, tunnelMessage(r.request));
  });

  // Publishers before their subscribers, as in the service.
  const std::vector<std::pair<int, int>> order = {
      {ModuleType::Push, core::push_action::kPushMessage},
      {ModuleType::Logger, 0},
      {ModuleType::Server, core::server_action::kDeviceIdentityReset},
      {ModuleType::Tap, 0},
      {ModuleType::LinkManager, 0},
      {ModuleType::UI, 0},
      {ModuleType::ConnectionHistory, 0},
      {ModuleType::Dns, 0},
      {ModuleType::VersionUpdater, 0},
      {ModuleType::Core, 0}};
  // The second number of an entry is the action the fake publishes, with 0 for none.
  for (const auto& entry : order) {
    // The module factory holds its own shared pointer to the engine that the tests script and
    // inspect.
    if (entry.first == ModuleType::Tap) {
      auto engine = engine_;
      kernel_.kernel().startModule([engine](core::CfxHandle* handle) {
        return std::make_unique<core::SkiffenInterface>(handle, engine);
      });
      continue;
    }
    if (entry.first == ModuleType::LinkManager) {
      // Copied into locals so that the factory owns its values and does not refer to `options`.
      auto network = options.network;
      auto posture = options.posture;
      kernel_.kernel().startModule([network, posture](core::CfxHandle* handle) {
        return std::make_unique<core::LinkManager>(handle, network, posture);
      });
      continue;
    }
    RecordingModule::Setup setup;
    setup.type = entry.first;
    if (entry.first == ModuleType::Server) setup.onRequest = options.serverRequest;
    if (entry.first == ModuleType::Push) setup.onRequest = options.pushRequest;
    const int publication = entry.second;
    if (publication != 0) {
      setup.onInitialize = [publication](RecordingModule& module) {
        module.getHandle()->createSubscription(publication);
      };
    }
    // This replaces the hook set just above, but loses nothing: Core, Dns and UI have publication
    // 0 in the table. They also come after LinkManager there, whose link event they subscribe to.
    // Giving one of them a publication would need a hook that does both.
    if (entry.first == ModuleType::Core || entry.first == ModuleType::Dns ||
        entry.first == ModuleType::UI) {
      setup.onInitialize = [](RecordingModule& module) {
        module.getHandle()->subscribe(ModuleType::LinkManager,
                                      core::link_manager_action::kLinkEvent);
      };
    }
    // Tap and LinkManager took the `continue` branches, so they have no entry here and fake()
    // throws for them.
    fakes_.emplace_back(entry.first, kernel_.start(setup));
  }
}

// The kernel is shut down in the body, while engine_ and fakes_ still exist, because members are
// destroyed only after it.
LinkManagerHarness::~LinkManagerHarness() { kernel_.shutdown(); }

RecordingModule& LinkManagerHarness::fake(int type) {
  for (const auto& entry : fakes_) {
    if (entry.first == type) return *entry.second;
  }
  throw std::out_of_range("no fake module " + std::to_string(type));
}

// `from` must be the type of a fake. The returned tag is what answerOf() matches, and the answer
// must be looked up at the same fake.
std::uint64_t LinkManagerHarness::send(int action, const Json::Value& params, int from) {
  return fake(from).sendCBT(ModuleType::LinkManager, action, params)->getTag();
}

Seen LinkManagerHarness::answerOf(std::uint64_t tag, int from, std::chrono::milliseconds timeout) {
  RecordingModule& module = fake(from);
  Seen found;
  // The predicate copies the matching entry out while it searches, so after a time-out `found` is
  // still a default Seen.
  module.waitUntil(
      [&](const std::vector<Seen>& seen) {
        for (const Seen& s : seen) {
          if (s.isResponse && s.tag == tag) {
            found = s;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

Seen LinkManagerHarness::ask(int action, const Json::Value& params, int from) {
  return answerOf(send(action, params, from), from);
}

// A string goes out unchanged, which lets a test push text that is not valid JSON; any other value
// is first written as JSON text.
void LinkManagerHarness::publishPush(const Json::Value& message) {
  Json::Value params(Json::objectValue);
  params["topic"] = "org/1";
  params["message"] =
      message.isString() ? message.asString() : core::CoreUtils::styledJson(message);
  auto publication =
      kernel_.kernel().findSubscription(ModuleType::Push, core::push_action::kPushMessage);
  if (!publication) throw std::runtime_error("the Push fake has no publication 303");
  publication->publish(params);
}

// Reads the record as it is now, without waiting; use waitForRequests() first when the request may
// still be on its way.
std::vector<Seen> LinkManagerHarness::requests(int module, int action) {
  std::vector<Seen> out;
  for (const Seen& s : fake(module).seen()) {
    if (!s.isResponse && s.action == action) out.push_back(s);
  }
  return out;
}

// Counts from the start of the harness, not from this call, and is satisfied by more than `count`.
// To wait for one new request after two earlier ones, pass 3.
bool LinkManagerHarness::waitForRequests(int module, int action, std::size_t count,
                                         std::chrono::milliseconds timeout) {
  return fake(module).waitUntil(
      [&](const std::vector<Seen>& seen) {
        std::size_t n = 0;
        for (const Seen& s : seen) {
          if (!s.isResponse && s.action == action) ++n;
        }
        return n >= count;
      },
      timeout);
}

}  // namespace orvane::test
