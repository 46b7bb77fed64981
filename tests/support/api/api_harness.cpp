/*
 * Runs the real UI, connection history and version updater modules in a test kernel, with
 * recording fakes in place of the other modules, and sends HTTPS requests to the UI from inside a
 * network namespace. A request goes through call or callAsync to performApiRequest on a namespace
 * thread. Requests that reach a fake end in answer, which looks for a scripted reply before using
 * its defaults. The configuration is a process-wide singleton: the constructor sets it before any
 * module starts, and shutdown resets it once the kernel is gone.
 */
#include "support/api/api_harness.h"

#include <curl/curl.h>

#include <cstring>
#include <thread>

#include "api/connection_history_module.h"
#include "api/ui_credentials.h"
#include "api/ui_module.h"
#include "api/version_updater_module.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"

namespace testsupport {

namespace {

using orvane::test::RecordingModule;

// Tells answer which requests need a statistics reply. An action missing from this list gets its
// own parameters echoed back instead.
bool isStatisticsAction(int action) {
  switch (action) {
    case core::logger_action::kActionStats:
    case core::tap_action::kActionStats:
    case core::server_action::kActionStats:
    case core::push_action::kActionStats:
    case core::link_manager_action::kActionStats:
    case core::core_action::kActionStats:
    case core::connection_history_action::kActionStats:
    case core::dns_action::kActionStats:
    case core::version_updater_action::kActionStats:
      return true;
    default:
      return false;
  }
}

// Read position in a chunked body. The body is borrowed, so the request must outlive the transfer.
struct Upload {
  const std::string* body;
  std::size_t offset = 0;
};

// curl calls this until it returns 0, which ends the chunked body. With a buffer of at least 4000
// bytes, a 10000-byte body goes out as 4000, 4000, 2000 and then 0.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t left = upload->body->size() - upload->offset;
  // Small pieces, so that the server sees the body in several calls.
  const std::size_t n = std::min({left, size * count, static_cast<std::size_t>(4000)});
  std::memcpy(buffer, upload->body->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Returning fewer bytes than were handed over would make curl abort the transfer with a write
// error.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// Blocks until the transfer ends or times out, on the calling thread and so in that thread's
// network namespace. A failed transfer is reported through curlCode, not by an exception.
ApiReply performApiRequest(const ApiRequest& request) {
  ApiReply reply;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    reply.curlCode = CURLE_FAILED_INIT;
    return reply;
  }
  const std::string url = "https://" + request.host + ":" +
                          std::to_string(request.port ? request.port : ApiHarness::kPort) +
                          request.path;
  curl_slist* headers = nullptr;
  if (request.sendKey) headers = curl_slist_append(headers, ("Auth-Key: " + request.key).c_str());
  // Without "Expect: 100-continue" the body follows the headers at once, as many clients send it.
  if (!request.expectContinue) headers = curl_slist_append(headers, "Expect:");
  Upload upload{&request.body};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // Requests run on several threads, so curl must not use signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  if (!request.sourceAddress.empty()) {
    // The "host!" prefix makes curl take the value as an address or host name, never as an
    // interface name.
    curl_easy_setopt(easy, CURLOPT_INTERFACE, ("host!" + request.sourceAddress).c_str());
  }
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.chunked) {
      // No size is given to curl here; the end of the body is known only when readBody returns 0.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    } else {
      // curl keeps this pointer without copying, so the body must live until the transfer is done.
      // The explicit size lets a body contain zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  } else if (!request.body.empty()) {
    // Setting POSTFIELDS turns the request into a POST, so the method name is put back to GET.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }
  // Set after the last append, because the first append to an empty list changes the head pointer.
  // curl does not copy the list, so it is freed only after the transfer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  const auto start = std::chrono::steady_clock::now();
  reply.curlCode = curl_easy_perform(easy);
  reply.elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  // The string belongs to the curl handle, so it is copied before the cleanup; it is null when the
  // reply had no Content-Type.
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    reply.contentType = type;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return reply;
}

ApiHarness::ApiHarness(Options options) : ns_("api") {
  Json::Value overrides = options.overrides;
  // Replaces any port in the caller's overrides, so that requests with port 0, which go to kPort,
  // reach this UI.
  overrides["UI"]["Port"] = kPort;
  // The public copy of the certificate stays in the test's folder (the working folder).
  if (!overrides["UI"].isMember("PublicFolder")) overrides["UI"]["PublicFolder"] = "public";
  core::Configuration::getInstance().loadDefaults();
  core::Configuration::getInstance().setOverrides(overrides);
  kernel_ = std::make_unique<orvane::test::KernelHarness>(options.tickUnitMs);
  const int order[] = {core::ModuleType::Logger,
                       core::ModuleType::Push,
                       core::ModuleType::Server,
                       core::ModuleType::Tap,
                       core::ModuleType::LinkManager,
                       core::ModuleType::UI,
                       core::ModuleType::ConnectionHistory,
                       core::ModuleType::Dns,
                       core::ModuleType::VersionUpdater,
                       core::ModuleType::Core};
  for (const int type : order) {
    // A type left out here has no entry in fakes_, so fake() returns null for it.
    if (options.absent.count(type) != 0) continue;
    if (type == core::ModuleType::UI) {
      // The listening socket is made in initialize: on a thread inside the namespace.
      ns_.runOnThread([&] {
        kernel_->kernel().startModule([this](core::CfxHandle* handle) {
          auto module = std::make_unique<core::UiModule>(handle);
          // ui_ only borrows the module; ownership leaves with the returned unique_ptr.
          ui_ = module.get();
          return module;
        });
      });
    } else if (type == core::ModuleType::ConnectionHistory) {
      kernel_->kernel().startModule([](core::CfxHandle* handle) {
        return std::make_unique<core::ConnectionHistoryModule>(handle);
      });
    } else if (type == core::ModuleType::VersionUpdater) {
      kernel_->kernel().startModule([](core::CfxHandle* handle) {
        return std::make_unique<core::VersionUpdaterModule>(handle);
      });
    } else {
      RecordingModule::Setup setup;
      setup.type = type;
      // The callback holds this, so the harness must outlive the fakes' request handling.
      setup.onRequest = [this](RecordingModule& module, core::CBTPtr& cbt) { answer(module, cbt); };
      if (type == core::ModuleType::LinkManager) {
        setup.onInitialize = [](RecordingModule& module) {
          module.getHandle()->createSubscription(core::link_manager_action::kLinkEvent);
        };
      }
      fakes_[type] = kernel_->start(setup);
    }
  }
}

ApiHarness::~ApiHarness() { shutdown(); }

// May be called early by a test; the destructor's second call then does nothing. The configuration
// is reset last, so running modules do not see it change and the next harness starts from
// defaults.
void ApiHarness::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  kernel_->shutdown();
  kernel_->destroy();
  core::Configuration::getInstance().loadDefaults();
  core::Configuration::getInstance().setOverrides(Json::Value());
}

// Read from the current configuration on each call, not cached.
std::string ApiHarness::key() const {
  return core::UiCredentials::readAuthKey((*core::Configuration::getInstance().snapshot()));
}

// Null for the modules that run for real as well as for absent ones.
RecordingModule* ApiHarness::fake(int type) {
  const auto it = fakes_.find(type);
  return it == fakes_.end() ? nullptr : it->second;
}

// The reply stays in force for every later request with this module and action until another
// script call replaces it.
void ApiHarness::script(int module, int action, FakeReply reply) {
  std::lock_guard<std::mutex> lock(scriptsMutex_);
  scripts_[{module, action}] = std::move(reply);
}

void ApiHarness::scriptText(int module, int action, bool status, const std::string& text) {
  script(module, action, FakeReply{status, core::CBT::textValue(text)});
}

// A scripted reply wins even over statistics, so a test can make those fail too. Any other
// unscripted request succeeds with its own parameters as the response.
void ApiHarness::answer(RecordingModule& module, core::CBTPtr& cbt) {
  const int action = cbt->getRequest().getAction();
  {
    // The lock is held through completeCBT, so nothing that runs there on this thread may call
    // script().
    std::lock_guard<std::mutex> lock(scriptsMutex_);
    const auto it = scripts_.find({module.getModuleType(), action});
    if (it != scripts_.end()) {
      cbt->setResponse(it->second.data, it->second.status);
      module.completeCBT(cbt);
      return;
    }
  }
  if (isStatisticsAction(action)) {
    module.replyActionStats(cbt);
    return;
  }
  cbt->setResponse(cbt->getRequest().getParams(), true);
  module.completeCBT(cbt);
}

// An empty key means the valid one. To test a wrong key pass a non-empty one; to send none, clear
// sendKey.
ApiReply ApiHarness::call(ApiRequest request) {
  if (request.key.empty()) request.key = key();
  ApiReply reply;
  ns_.runOnThread([&] { reply = performApiRequest(request); });
  return reply;
}

// The key is read before the thread starts, so a later configuration change does not affect it.
// The harness must outlive the request, and destroying the future waits for it.
std::future<ApiReply> ApiHarness::callAsync(ApiRequest request) {
  if (request.key.empty()) request.key = key();
  return std::async(std::launch::async, [this, request] {
    ApiReply reply;
    ns_.runOnThread([&] { reply = performApiRequest(request); });
    return reply;
  });
}

// Matches the response by the tag of the sent request, so other traffic seen by the module is
// skipped. On timeout a default-constructed Seen is returned.
orvane::test::Seen askModule(RecordingModule& from, int to, int action, const Json::Value& params,
                             std::chrono::milliseconds timeout) {
  const std::uint64_t tag = from.sendCBT(to, action, params)->getTag();
  orvane::test::Seen found;
  from.waitUntil(
      [&](const std::vector<orvane::test::Seen>& seen) {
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

// The sender must be one of the fakes: fake(from) is dereferenced without a null check.
orvane::test::Seen ApiHarness::ask(int from, int to, int action, const Json::Value& params,
                                   std::chrono::milliseconds timeout) {
  return askModule(*fake(from), to, action, params, timeout);
}

}  // namespace testsupport
