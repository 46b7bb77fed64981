// The libcurl calls of the curl command behind an interface, one operation per library call,
// so that tests can put their own in place.
#pragma once

#include <curl/curl.h>

#include <string>

namespace troubleshooting {

class ICurlWrapper {
 public:
  virtual CURLcode globalInit(long flags) = 0;
  virtual void globalCleanup() = 0;
  virtual CURL* easyInit() = 0;
  virtual CURLcode easySetopt(CURL* handle, CURLoption option, curl_write_callback callback) = 0;
  virtual CURLcode easySetopt(CURL* handle, CURLoption option, const std::string& value) = 0;
  virtual CURLcode easyPerform(CURL* handle) = 0;
  virtual CURLcode easyGetinfo(CURL* handle, CURLINFO info, long* value) = 0;
  virtual CURLcode easyGetinfo(CURL* handle, CURLINFO info, long long* value) = 0;
  virtual const char* easyStrerror(CURLcode code) = 0;
  virtual void easyCleanup(CURL* handle) = 0;
  virtual ~ICurlWrapper() = default;
};

// Each operation is exactly its libcurl call.
class CurlWrapperImpl : public ICurlWrapper {
 public:
  CURLcode globalInit(long flags) override;
  void globalCleanup() override;
  CURL* easyInit() override;
  CURLcode easySetopt(CURL* handle, CURLoption option, curl_write_callback callback) override;
  // libcurl copies the text, so it need not outlive the call.
  CURLcode easySetopt(CURL* handle, CURLoption option, const std::string& value) override;
  CURLcode easyPerform(CURL* handle) override;
  CURLcode easyGetinfo(CURL* handle, CURLINFO info, long* value) override;
  CURLcode easyGetinfo(CURL* handle, CURLINFO info, long long* value) override;
  const char* easyStrerror(CURLcode code) override;
  void easyCleanup(CURL* handle) override;
};

}  // namespace troubleshooting
