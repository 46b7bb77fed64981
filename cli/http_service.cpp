/*
 * Performs one HTTPS GET with a fresh libcurl handle and collects status, body and transport error
 * in an HttpResponse. Failing to set up the handle or a header throws, whereas a failed exchange
 * is reported in the response's error. An HTTP status such as 404 is no transport error:
 * error.kind stays None, so callers check both.
 */
#include "cli/http_service.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "src/runtime/owned.h"

namespace troubleshooting {

namespace {

// libcurl calls this for each piece of the body, which is not NUL-terminated, so the length must
// be passed on. Returning any other count makes libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpResponse HttpService::get(const std::string& url,
                              const std::map<std::string, std::string>& headers, bool verify,
                              std::int32_t timeoutMs, const std::string& pinnedPublicKey) {
  HttpResponse response;
  core::Owned<CURL, curl_easy_cleanup> handle(curl_easy_init());
  if (!handle) throw std::runtime_error("HttpService: curl_easy_init failed for " + url);
  core::Owned<curl_slist, curl_slist_free_all> headerList;
  for (const auto& [name, value] : headers) {
    curl_slist* extended = curl_slist_append(headerList.get(), (name + ": " + value).c_str());
    if (!extended) throw std::runtime_error("HttpService: cannot add the header " + name);
    // Append returns the head of the list, the same pointer as before once the list has an entry.
    // Ownership is given up first so that reset does not free the list it is about to hold.
    headerList.release();
    headerList.reset(extended);
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!pinnedPublicKey.empty()) {
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pinnedPublicKey.c_str());
  }
  // The service listens on the IPv4 loopback address only.
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  // curl_easy_setopt is variadic and reads a long for this option, hence the cast.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.text);

  const CURLcode result = curl_easy_perform(h);
  // Read even after a failure: a time-out in the middle of the body can leave status 200 and
  // partial text beside the error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status_code);
  if (result != CURLE_OK) {
    response.error.kind = result == CURLE_SSL_PINNEDPUBKEYNOTMATCH
                              ? HttpResponse::ErrorKind::CertificateMismatch
                          : result == CURLE_OPERATION_TIMEDOUT ? HttpResponse::ErrorKind::Timeout
                                                               : HttpResponse::ErrorKind::Transport;
    response.error.code = static_cast<int>(result);
    response.error.message = errorText[0] ? errorText : curl_easy_strerror(result);
  }
  return response;
}

}  // namespace troubleshooting
