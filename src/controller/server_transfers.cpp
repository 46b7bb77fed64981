// The Server module's device-to-device push post and its two file transfers (log upload and
// version download), which run on threads of their own.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "controller/server_config.h"
#include "controller/server_module.h"
#include "runtime/atomic_file.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"

namespace core {

namespace {

constexpr const char* kHttpsScheme = "https://";

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// A transfer always has a limit, an hour at most.
constexpr long kMaxTransferTimeoutMs = 3600000;

long transferTimeoutMs(const char* key) {
  const long download = serverconfig::integer("DownloadTimeout", 300000, 1, kMaxTransferTimeoutMs);
  return serverconfig::integer(key, download, 1, kMaxTransferTimeoutMs);
}

}  // namespace

void ServerModule::sendPush(const CBTPtr& cbt, bool retryOn400) {
  std::string sentToken;
  Identity ids;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sentToken = token;
    ids = identityLocked();
  }
  const Json::Value& params = cbt->getRequest().getParams();
  const std::string whole = CoreUtils::styledJson(params);
  const long maxSize = serverconfig::integer("MaxPushSize", 1800, 0, 1L << 24);
  // A size of 0 or less cannot cut anything: the message goes whole.
  const std::vector<std::string> pieces =
      maxSize > 0 ? CoreUtils::splitBySize(whole, static_cast<std::size_t>(maxSize))
                  : std::vector<std::string>{whole};
  const std::string remoteId = params.isObject() ? params["RemoteId"].asString() : "";
  const std::string url = buildUrl(
      "/device-push", ids.deviceUuid + "/devices2/" + HttpSession::urlEncode(remoteId), false, ids);
  const HttpHeaders headers{{"Content-Type", "application/octet-stream"},
                            {"Authorization", sentToken}};

  HttpResponse response;
  if (pieces.size() <= 1) {
    response = requestPost(true, url, whole, headers, userAgent);
  } else {
    const std::string id = newUuid();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Json::Value piece;
      piece["id"] = id;
      piece["PushSplit"] = pieces[i];
      piece["curr"] = static_cast<Json::UInt>(i);
      piece["amount"] = static_cast<Json::UInt>(pieces.size());
      response = requestPost(true, url, CoreUtils::styledJson(piece), headers, userAgent);
      if (!isSuccess(response.statusCode)) break;
    }
  }

  answeredBy(response, "sendPush");
  std::unique_lock<std::mutex> lock(mutex);
  if (response.statusCode == 401) {
    handle401(cbt, response, true);
    return;
  }
  if (!isSuccess(response.statusCode)) {
    log(log_level::kDebug, "ServerModule::sendPush:", response.statusCode, response.error.code,
        response.error.message);
    if (response.statusCode == 400 && retryOn400) {
      lock.unlock();
      sendPush(cbt, false);
      return;
    }
    // In words: a controller not reached here, a refusal by finishRequest.
    reportHttpError(cbt, response, "sendPush");
  } else {
    takeTokenFromResponse(response);
    cbt->setResponse(true);
  }
  finishRequest(cbt, "sendPush", response.elapsed);
}

void ServerModule::uploadFile(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  const std::string filePath = params["filePath"].asString();
  const std::string method = params["method"].asString();
  const std::string url = params["url"].asString();
  HttpHeaders headers;
  const Json::Value& given = params["headers"];
  if (given.isObject()) {
    for (const std::string& name : given.getMemberNames()) headers[name] = given[name].asString();
  }

  const Stopwatch took;
  HttpResponse response;
  // Why the upload is refused here, before any server is asked; a fixed text, as the request
  // (and the push it came from) may name anything.
  const char* refused = nullptr;
  if (CoreUtils::toLower(url).rfind(kHttpsScheme, 0) != 0) {
    // The archive holds the device's logs: it goes only where the server's identity is
    // checked and nobody on the way reads it, whatever address a push names. The URL may
    // carry a signature, so it is not shown.
    refused = "the upload address is not HTTPS";
  } else if (method == "GET" || method == "POST" || method == "PUT") {
    HttpSession session;
    session.setUrl(url);
    session.setMultipart({{"logs", filePath, ""}});
    session.setHeaders(headers);
    session.setUserAgent(userAgent);
    session.setTimeoutMs(transferTimeoutMs("UploadTimeout"));
    session.setAbortFlag(&stopping);
    session.setExtraCaFile(serverconfig::extraCaFile());
    session.setHttpsOnly(true);
    response = session.send(method);
    answeredBy(response, "uploadFile");
  } else {
    refused = "the upload method is not GET, POST or PUT";
  }
  const double elapsed = static_cast<double>(took.elapsedMs());
  response.elapsed = elapsed;

  if (refused != nullptr) {
    // Each log-upload request can name the same wrong address or method again: said once a
    // minute per reason, with a count.
    if (const auto held = uploadRefusals.pass(refused)) {
      log(log_level::kWarning, "A log upload was not sent:", refused,
          *held == 0 ? "" : "(" + std::to_string(*held) + " more since the last line)");
    }
    cbt->setResponse("0", false);
  } else if (response.statusCode == 200 || response.statusCode == 201) {
    cbt->setResponse(true);
  } else {
    reportHttpError(cbt, response, "uploadFile");
  }
  std::lock_guard<std::mutex> lock(mutex);
  finishRequest(cbt, "uploadFile", elapsed);
}

void ServerModule::downloadVersion(const CBTPtr& cbt) {
  log(log_level::kDebug, "version downloading started ...");
  const Json::Value params = cbt->getRequest().getParams();
  const HttpResponse response =
      downloadToFile(params["filePath"].asString(), params["link"].asString());
  answeredBy(response, "downloadVersion");
  if (response.error.code != HttpError::kOk || !isSuccess(response.statusCode)) {
    reportHttpError(cbt, response, "downloadVersion");
  } else {
    cbt->setResponse(true);
    log(log_level::kDebug, "version downloading ended ...");
  }
  completeCBT(cbt);
}

HttpResponse ServerModule::downloadToFile(const std::string& path, const std::string& url) {
  // The body goes to a new temporary file of a random name beside the target (mode 0600, as
  // every state file), which replaces the target only after a complete 2xx answer, once it is
  // on disk; an error page or a broken transfer never becomes the release file.
  HttpResponse response;
  std::unique_ptr<AtomicFile> file;
  try {
    file = std::make_unique<AtomicFile>(path);
  } catch (const std::exception& e) {
    response.error = {HttpError::kInternalError, e.what()};
    return response;
  }
  HttpSession session;
  session.setUrl(url);
  session.setTimeoutMs(transferTimeoutMs("DownloadTimeout"));
  session.setAbortFlag(&stopping);
  session.setExtraCaFile(serverconfig::extraCaFile());
  session.setWriteCallback(
      [&file](const char* data, std::size_t size) { return file->write(data, size); });
  response = session.get();
  if (response.error.code == HttpError::kOk && isSuccess(response.statusCode) && !file->commit()) {
    response.error = {HttpError::kInternalError,
                      "cannot write " + path + ": " + std::strerror(errno)};
  }
  return response;
}

}  // namespace core
