// Helpers of the DNS module's tests: the controller's DNS device record, LinkManager's link
// event about a gateway, and a request to the module from one of the session fakes.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "support/session/session_fakes.h"

namespace orvane::test {

// A DNS device of the controller's DNS configuration.
Json::Value dnsDevice(const std::string& ip, const std::string& id,
                      const std::vector<std::string>& names, bool tunnel = true,
                      bool suffix = true);

// A link event (publication 402) about a link to the peer with that address and id.
Json::Value gatewayLinkEvent(const std::string& subType, const std::string& linkId,
                             const std::string& ip, const std::string& id,
                             const std::string& updateType = "CONNECTION");

// Sends a request to the DNS module from the fake `from` and waits (20 s at most) for the
// answer; a Seen with action 0 when none came.
Seen askDns(SessionFakes& fakes, int action, const Json::Value& params, int from);

}  // namespace orvane::test
