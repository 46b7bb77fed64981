/*
 * Builds the JSON that DNS tests feed to the module and sends requests through a session fake,
 * pairing each with its answer by tag.
 */
#include "support/dns/dns_module_fixture.h"

#include "runtime/enums.h"

namespace orvane::test {

Json::Value dnsDevice(const std::string& ip, const std::string& id,
                      const std::vector<std::string>& names, bool tunnel, bool suffix) {
  Json::Value d(Json::objectValue);
  d["vexoIp"] = ip;
  d["deviceUuid"] = id;
  d["dnsConfig"]["tunnel"] = tunnel;
  d["dnsConfig"]["useSuffix"] = suffix;
  // Set to an empty array first, so a device without names still carries dnsHostnames as []
  // instead of lacking the key.
  d["dnsConfig"]["dnsHostnames"] = Json::Value(Json::arrayValue);
  for (const auto& n : names) d["dnsConfig"]["dnsHostnames"].append(n);
  return d;
}

Json::Value gatewayLinkEvent(const std::string& subType, const std::string& linkId,
                             const std::string& ip, const std::string& id,
                             const std::string& updateType) {
  Json::Value e(Json::objectValue);
  e["UpdateType"] = updateType;
  e["SubType"] = subType;
  e["LinkId"] = linkId;
  e["PeerIPV4"] = ip;
  e["remoteUuid"] = id;
  return e;
}

Seen askDns(SessionFakes& fakes, int action, const Json::Value& params, int from) {
  // The tag of the sent message identifies its answer among whatever else that fake receives.
  const std::uint64_t tag =
      fakes.fake(from)->sendCBT(core::ModuleType::Dns, action, params)->getTag();
  return fakes.answerOf(tag, from, std::chrono::seconds(20));
}

}  // namespace orvane::test
