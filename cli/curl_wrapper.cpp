/*
 * Hands each operation straight to libcurl and returns its result code, handle or text, keeping no
 * state between calls. The order of the calls and the release of each handle therefore rest with
 * the caller.
 */
#include "cli/curl_wrapper.h"

namespace troubleshooting {

CURLcode CurlWrapperImpl::globalInit(long flags) { return curl_global_init(flags); }

void CurlWrapperImpl::globalCleanup() { curl_global_cleanup(); }

CURL* CurlWrapperImpl::easyInit() { return curl_easy_init(); }

CURLcode CurlWrapperImpl::easySetopt(CURL* handle, CURLoption option,
                                     curl_write_callback callback) {
  return curl_easy_setopt(handle, option, callback);
}

CURLcode CurlWrapperImpl::easySetopt(CURL* handle, CURLoption option, const std::string& value) {
  return curl_easy_setopt(handle, option, value.c_str());
}

CURLcode CurlWrapperImpl::easyPerform(CURL* handle) { return curl_easy_perform(handle); }

CURLcode CurlWrapperImpl::easyGetinfo(CURL* handle, CURLINFO info, long* value) {
  return curl_easy_getinfo(handle, info, value);
}

CURLcode CurlWrapperImpl::easyGetinfo(CURL* handle, CURLINFO info, long long* value) {
  // libcurl writes its 64-bit values through a curl_off_t pointer, a type that need not be long
  // long, so the number passes through a local. Starting at 0 makes *value 0 when the query fails.
  curl_off_t count = 0;
  const CURLcode result = curl_easy_getinfo(handle, info, &count);
  *value = static_cast<long long>(count);
  return result;
}

const char* CurlWrapperImpl::easyStrerror(CURLcode code) { return curl_easy_strerror(code); }

void CurlWrapperImpl::easyCleanup(CURL* handle) { curl_easy_cleanup(handle); }

}  // namespace troubleshooting
