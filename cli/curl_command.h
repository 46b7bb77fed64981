// The curl command: has the service set up the link to an overlay address, follows the link's
// events in the connection history until it is up, blocked or failed, then sends one HTTP
// request to the URL and reports its status, throughput and the time it all took.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "cli/command_interface.h"
#include "cli/curl_wrapper.h"

namespace troubleshooting {

class CurlCommand : public CommandInterface {
 public:
  CurlCommand(const cxxopts::ParseResult& parseResult, std::unique_ptr<ICurlWrapper> curlWrapper,
              std::unique_ptr<IHttpService> apiService = nullptr);

 protected:
  void prepare() override;
  void step() override;
  void finish() override;

 private:
  enum class LinkSearch : std::int32_t { NotFound, Found, Blocked };

  // Splits the URL into scheme, host and port; false (reported) when it cannot be used.
  bool parseUrl(const std::string& url);
  void checkRecentBlocks();
  void waitForLink();
  // Asks the service for the link; false when the request failed.
  bool requestLink();
  void handleHistoryUpdate(const Json::Value& answer);
  // Whether the event is stamped before the second the link was asked for.
  bool isBeforeRequest(const Json::Value& event) const;
  void noteEventBeforeRequest(const Json::Value& event);
  // "Connection established: direct" and the like, from a LinkUp event's details.
  static std::string establishedText(const Json::Value& e);
  void printLinkEvent(const Json::Value& event);
  void printRelayInfo();
  bool isRelayLinkOfCommand(const Json::Value& link) const;
  void runCurl();
  void printTimedLine(const std::string& text) const;
  void printEventLine(const std::string& text, const Json::Value& event) const;
  void fail();
  // The command failed: the reason, as a line of the same shape, on standard error.
  void failWithLine(const std::string& text);
  void failWithEvent(const std::string& text, const Json::Value& event);
  static size_t discardBody(char* data, size_t size, size_t count, void* user);

  LinkSearch linkFound_ = LinkSearch::NotFound;
  std::string scheme_;
  std::string host_;
  std::string port_;  // the port number alone: what the service and its events name
  std::string path_;  // what followed the port in the URL ("/index.html"), kept for the request
  bool isIpv6_ = false;
  std::string linkId_;
  std::int64_t historyCursor_ = -1;
  // The link's events already handled: the history is read again from a few seconds before
  // its last update, and an event seen twice is handled once.
  std::set<std::string> handledEvents_;
  std::int64_t startTime_ = -1;
  // The last LinkUp stamped before the request, while no later event before it ended the link.
  Json::Value upBeforeRequest_;
  std::unique_ptr<ICurlWrapper> curlWrapper_;
};

}  // namespace troubleshooting
