/*
 * Runs a session's neighbour modules as scripted fakes on a real kernel, so that Core can be
 * tested against known answers. The constructor fixes the storage and configuration, fills in
 * default scripts and starts the modules; Core follows through a separate call once a test has
 * changed what it needs. A request reaching a fake is matched by module and action to a script,
 * then answered or parked until the test releases it. Scripts, parked requests and handled counts
 * are shared between the test and the request callbacks under one mutex, with a condition variable
 * announcing each handled request.
 */
#include "support/session/session_fakes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/service_health.h"
#include "session/core_module.h"
#include "support/session/session_setup.h"

namespace orvane::test {

using core::ModuleType;

namespace {

// Builds an object from a braced list of pairs; if a key is repeated, the last value stays.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value out(Json::objectValue);
  for (const auto& member : members) out[member.first] = member.second;
  return out;
}

}  // namespace

Json::Value SessionFakes::pushRegistration() {
  Json::Value topics(Json::arrayValue);
  topics.append("org/1");
  return object({{"PushID", "push-1"},
                 {"deviceTopic", "dev/1"},
                 {"userTopic", "user/1"},
                 {"orgTopics", topics},
                 {"BrokerAddress", "ssl://127.0.0.1:8883"}});
}

Json::Value SessionFakes::topology() {
  Json::Value gateways(Json::arrayValue);
  gateways.append("10.1.0.1");
  return object({{"gatewayIps", gateways},
                 {"dnsSubnet", "100.100.0.0/16"},
                 {"dnsSubnetV4", "100.100.0.0/16"},
                 {"dnsSubnetV6", "fd00::/64"},
                 {"gateway", "10.1.0.1"},
                 {"networks", Json::Value(Json::arrayValue)}});
}

// JSON as text rather than a Json::Value, because the tunnel script is set through scriptText().
std::string SessionFakes::tunnelAnswer() {
  return "{\"Ipv4\":\"100.64.0.5\",\"Netmask\":\"255.192.0.0\"}";
}

SessionFakes::SessionFakes(std::string storageFile, std::map<int, core::FxLib::ModuleFactory> real,
                           const Json::Value& overrides)
    : storageFile_(std::move(storageFile)), harness_(10) {
  static std::atomic<int> counter{0};
  // Core's state files (its secure storage and that storage's key) go to this process's own
  // temporary folder, removed when the process ends, unless the test named a folder itself:
  // nothing is left behind in the working folder.
  const char* folder = std::getenv("ORVANE_FOLDER_PATH");
  // An empty variable counts as unset. It is read before processFolder() is called, since that
  // function sets the same variable on its first use and would hide a folder chosen by the test.
  if (folder == nullptr || *folder == '\0') {
    setenv("ORVANE_FOLDER_PATH", (processFolder() + "/").c_str(), 1);
  }
  if (storageFile_.empty()) {
    // The process id keeps parallel test processes apart and the counter keeps sessions within one
    // process apart: in process 4242 the first two unnamed sessions get securedCore-4242-1.json
    // and securedCore-4242-2.json.
    storageFile_ =
        "securedCore-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json";
  }
  // What an earlier test reported about the controller, push or tunnel is not this session's.
  core::ServiceHealth::clear();
  // The Core timer would add ticks at random points of a test; tests post the tick themselves.
  Json::Value settings = overrides.isObject() ? overrides : Json::Value(Json::objectValue);
  // Written after the caller's overrides are copied, so it wins over a TimerInterval given by the
  // test; the other settings stay as passed.
  settings["Core"]["TimerInterval"] = 100000;
  core::Configuration::getInstance().setOverrides(settings);

  // The defaults are in place before any module starts, so a request made during start-up already
  // finds its answer. A test replaces one by scripting the same module and action again.
  scriptText(ModuleType::Server, core::server_action::kLogin, true, "");
  script(ModuleType::Server, core::server_action::kRegisterPush, true, pushRegistration());
  script(ModuleType::Server, core::server_action::kGetTopology, true, topology());
  script(ModuleType::Server, core::server_action::kGetFqdn, true, object({{"autoUpdate", true}}));
  script(ModuleType::Server, core::server_action::kGetMetadata, false, Json::Value());
  scriptText(ModuleType::Server, core::server_action::kRenewToken, false, "400");
  script(ModuleType::Server, core::server_action::kRequestRelayLocation, true,
         object({{"City", "Berlin"}, {"Country", "DE"}}));
  script(ModuleType::Server, core::server_action::kGetDnsConfiguration, true,
         object({{"dnsDevices", Json::Value(Json::arrayValue)},
                 {"v2lanTopics", Json::Value(Json::arrayValue)}}));
  scriptText(ModuleType::Server, core::server_action::kGetExternalIp, true, "203.0.113.9");
  scriptText(ModuleType::LinkManager, core::link_manager_action::kCreateTunnel, true,
             tunnelAnswer());
  script(ModuleType::LinkManager, core::link_manager_action::kLinkStats, true,
         Json::Value(Json::arrayValue));
  script(ModuleType::LinkManager, core::link_manager_action::kListLinks, true,
         object({{"Links", Json::Value(Json::arrayValue)}}));
  script(ModuleType::LinkManager, core::link_manager_action::kPosture, true,
         object({{"HasLock", true},
                 {"LockTime", 300},
                 {"MainDiskEncrypted", false},
                 {"AntiVirus", Json::Value(Json::arrayValue)}}));

  // Publishers first, as in the service: Push, Server and LinkManager create the
  // publications Core subscribes to.
  const std::vector<std::pair<int, int>> order = {
      {ModuleType::Push, core::push_action::kPushMessage},
      {ModuleType::Logger, 0},
      {ModuleType::Server, core::server_action::kDeviceIdentityReset},
      {ModuleType::Tap, 0},
      {ModuleType::LinkManager, core::link_manager_action::kLinkEvent},
      {ModuleType::UI, 0},
      {ModuleType::ConnectionHistory, 0},
      {ModuleType::Dns, 0},
      {ModuleType::VersionUpdater, 0}};
  // The second number of each pair is the publication the fake creates, 0 for none. A real module
  // takes the same place in the order but gets no entry in fakes_, so fake(), requests() or send()
  // for its type throws std::out_of_range.
  for (const auto& entry : order) {
    auto factory = real.find(entry.first);
    if (factory != real.end()) {
      harness_.kernel().startModule(factory->second);
      continue;
    }
    RecordingModule::Setup setup;
    setup.type = entry.first;
    const int publication = entry.second;
    if (publication != 0) {
      setup.onInitialize = [publication](RecordingModule& module) {
        module.getHandle()->createSubscription(publication);
      };
    }
    // The callback keeps a pointer to this object, so the object must outlive the running modules;
    // the destructor shuts the harness down for that reason.
    setup.onRequest = [this](RecordingModule& module, core::CBTPtr& cbt) {
      onRequest(module, cbt);
    };
    fakes_[entry.first] = harness_.start(setup);
  }
}

SessionFakes::~SessionFakes() {
  {
    // Parked requests are dropped first, while the kernel still exists. The maps and the mutex are
    // declared after harness_ and so are destroyed before it; shutting down explicitly here means
    // they are still there for a callback that runs during shutdown.
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }
  harness_.shutdown();
}

// Replaces any earlier script for the pair. Requests already parked are not touched and still need
// release().
void SessionFakes::script(int module, int action, Script answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[{module, action}] = std::move(answer);
}

// The answer is copied into the script, so every request for the action gets the same one whatever
// its parameters.
void SessionFakes::script(int module, int action, bool status, const Json::Value& data) {
  script(module, action, [status, data](const Json::Value&) {
    FakeAnswer answer;
    answer.status = status;
    answer.data = data;
    return answer;
  });
}

void SessionFakes::scriptText(int module, int action, bool status, const std::string& text) {
  script(module, action, status, core::CBT::textValue(text));
}

void SessionFakes::hold(int module, int action) {
  script(module, action, [](const Json::Value&) {
    FakeAnswer answer;
    answer.hold = true;
    return answer;
  });
}

// Every parked request gets the same answer. With two parked, the call returns 2 and leaves none,
// and a second call returns 0. The script stays as it was, so later requests are parked again
// unless the action is scripted anew.
int SessionFakes::release(int module, int action, bool status, const Json::Value& data) {
  std::vector<core::CBTPtr> cbts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out in one swap, so the requests are completed without the mutex, which onRequest()
    // also needs, and a request parked meanwhile waits for the next release.
    cbts.swap(held_[{module, action}]);
  }
  for (auto& cbt : cbts) {
    cbt->setResponse(data, status);
    fakes_.at(module)->completeCBT(cbt);
  }
  return static_cast<int>(cbts.size());
}

int SessionFakes::heldCount(int module, int action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(held_[{module, action}].size());
}

// Looks up the script, runs it, then either parks the request or answers it, and counts it as
// handled in both cases.
void SessionFakes::onRequest(RecordingModule& module, core::CBTPtr& cbt) {
  const std::pair<int, int> key{module.getModuleType(), cbt->getRequest().getAction()};
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = scripts_.find(key);
    // Copied so that it can run after the lock is gone: a script may then call script() or
    // heldCount() itself without deadlocking on the mutex, and may be replaced while it runs.
    if (found != scripts_.end()) script = found->second;
  }
  FakeAnswer answer;
  if (script) {
    answer = script(cbt->getRequest().getParams());
  } else {
    // An action without a script succeeds with null data, since a FakeAnswer starts with status
    // true.
    answer.data = Json::Value();
  }
  if (answer.hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Parking and counting share one lock, so when waitForRequests() sees the count, release()
      // is sure to find the request.
      held_[key].push_back(cbt);
      ++handled_[key];
    }
    handledChanged_.notify_all();
    return;
  }
  cbt->setResponse(answer.data, answer.status);
  module.completeCBT(cbt);
  {
    // Counted only after completeCBT(), so a waiter that sees the count knows the answer has
    // already been given.
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_[key];
  }
  handledChanged_.notify_all();
}

// The returned pointer does not own the module, which is handed to the kernel as a unique_ptr. The
// factory captures locals by reference and moves pacFile out, so it has to run before
// startModule() returns, and only once.
core::CoreModule* SessionFakes::startCore(std::unique_ptr<core::PacFile> pacFile) {
  core::CoreModule* core = nullptr;
  harness_.kernel().startModule([&](core::CfxHandle* handle) {
    auto built = std::make_unique<core::CoreModule>(
        handle, std::make_unique<core::os::LinuxSecureStorage>(storageFile_), std::move(pacFile));
    core = built.get();
    return built;
  });
  return core;
}

std::uint64_t SessionFakes::send(int action, const Json::Value& params, int from) {
  return fakes_.at(from)->sendCBT(ModuleType::Core, action, params)->getTag();
}

// Matches on the tag, so answers may arrive in any order and one recorded before this call is
// found too. On a timeout the Seen is returned as constructed.
Seen SessionFakes::answerOf(std::uint64_t tag, int from, std::chrono::milliseconds timeout) {
  RecordingModule* module = fakes_.at(from);
  Seen found;
  module->waitUntil(
      [&](const std::vector<Seen>& seen) {
        for (const auto& s : seen) {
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

Seen SessionFakes::ask(int action, const Json::Value& params, int from,
                       std::chrono::milliseconds timeout) {
  return answerOf(send(action, params, from), from, timeout);
}

std::vector<Seen> SessionFakes::requests(int module, int action) {
  std::vector<Seen> out;
  for (const auto& s : fakes_.at(module)->seen()) {
    if (!s.isResponse && s.action == action) out.push_back(s);
  }
  return out;
}

// The count covers the whole session, not just the time since the call: after one earlier request,
// waiting for the next one takes a count of 2.
bool SessionFakes::waitForRequests(int module, int action, std::size_t count,
                                   std::chrono::milliseconds timeout) {
  // One deadline covers both waits. With a 30 second timeout and the last request arriving after
  // 10, 20 seconds remain for it to be handled.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool received = fakes_.at(module)->waitUntil(
      [&](const std::vector<Seen>& seen) {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
                 return !s.isResponse && s.action == action;
               })) >= count;
      },
      timeout);
  if (!received) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return handledChanged_.wait_until(lock, deadline, [&] {
    return handled_[{module, action}] >= count;
  });
}

// The marker starts at the UI fake, so both UI and the given module must be fakes here; a real one
// makes at() throw.
bool SessionFakes::flush(int module, std::chrono::milliseconds timeout) {
  // Core's statistics, answered by Core itself without a side effect.
  return flushThrough(*fakes_.at(ModuleType::UI), ModuleType::Core, core::core_action::kActionStats,
                      *fakes_.at(module), timeout);
}

std::vector<std::pair<std::string, Seen>> SessionFakes::allRequests() {
  std::vector<std::pair<std::string, Seen>> out;
  for (const auto& entry : fakes_) {
    for (const auto& s : entry.second->seen()) {
      if (!s.isResponse) {
        out.emplace_back(core::moduleTypeName(entry.first) + ":" + std::to_string(s.action), s);
      }
    }
  }
  // The requests were gathered fake by fake. Sorting on the recorded order interleaves them again:
  // orders 3 and 7 from one fake and 5 from another come out as 3, 5, 7.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  return out;
}

}  // namespace orvane::test
