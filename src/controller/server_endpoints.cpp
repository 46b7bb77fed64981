// The Server module's controller endpoints: URL, verb, query, body and answer of each action.
#include <chrono>

#include "controller/controller_answer.h"
#include "controller/server_config.h"
#include "controller/server_module.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/shared_preferences.h"

namespace core {

namespace {

// Gives a reference, not a copy, so a body builder that changes the parameters, such as the one in
// sendClientError or sendLinkPerfData, first copies them into a Json::Value of its own.
const Json::Value& paramsOf(const CBTPtr& cbt) { return cbt->getRequest().getParams(); }

std::string styled(const Json::Value& value) { return CoreUtils::styledJson(value); }

// A request value used as one path segment: percent-encoded so it cannot change the path.
std::string segment(const Json::Value& value) { return HttpSession::urlEncode(value.asString()); }

// The object test comes first because JsonCpp throws when an array or a string is indexed by name.
// A number such as 5 counts as no text, so peerDiscovery leaves that parameter out.
bool hasText(const Json::Value& object, const char* key) {
  return object.isObject() && object[key].isString() && !object[key].asString().empty();
}

}  // namespace

// Sets neither a bodyBuilder nor a responseHandler; execute gets just the URL and the wish for
// parsed JSON. The suffix follows the device UUID directly and must bring its own slash: "/dns"
// for device d1 gives "d1/dns".
void ServerModule::simpleGet(const CBTPtr& cbt, const std::string& name, const std::string& service,
                             const std::string& suffix) {
  Endpoint endpoint;
  // The strings are captured by value so that the builder does not depend on the caller's
  // temporaries. The UUID comes from the Identity handed in, not from the member, which login
  // changes under the mutex.
  endpoint.urlBuilder = [service, suffix](const CBTPtr&, const Identity& ids) {
    return buildUrl(service, ids.deviceUuid + suffix, false, ids);
  };
  endpoint.parseJson = true;
  execute(cbt, name, endpoint);
}

// The suffix works as in simpleGet, but parseJson is not set. Among the callers below, link
// disconnections, link data and performance data ask to be stored when offline; the others pass
// false.
void ServerModule::simplePost(const CBTPtr& cbt, const std::string& name,
                              const std::string& service, const std::string& suffix,
                              std::function<std::string(const CBTPtr&, const Identity&)> body,
                              bool storeWhenOffline) {
  Endpoint endpoint;
  endpoint.urlBuilder = [service, suffix](const CBTPtr&, const Identity& ids) {
    return buildUrl(service, ids.deviceUuid + suffix, false, ids);
  };
  endpoint.bodyBuilder = std::move(body);
  endpoint.storeWhenOffline = storeWhenOffline;
  execute(cbt, name, endpoint);
}

// Flattens the nested answer into the registration the asker gets: pushUuid becomes PushID,
// serverUri becomes BrokerAddress, and the topics move up out of config. A field missing from the
// answer is null in the registration, except sslAlpn, which is left out.
void ServerModule::registerPush(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-push", ids.deviceUuid, false, ids);
  };
  endpoint.bodyBuilder = [](const CBTPtr&, const Identity& ids) {
    Json::Value body;
    body["deviceUuid"] = ids.deviceUuid;
    body["osType"] = CoreUtils::getOsType();
    body["needCertificate"] = true;
    return styled(body);
  };
  endpoint.parseJson = true;
  endpoint.responseHandler = [](const CBTPtr& c, const HttpResponse&, const Identity&,
                                Json::Value& given) {
    // The const reference matters: on a non-const Json::Value, operator[] would add a null member
    // for each missing key.
    const Json::Value& answer = given;
    const Json::Value config = answer.isObject() ? answer["config"] : Json::Value();
    // Indexing a value that is neither an object nor null throws, so an answer or config of
    // another type yields null fields instead.
    const auto member = [](const Json::Value& object, const char* key) {
      return object.isObject() ? object[key] : Json::Value();
    };
    Json::Value registration;
    registration["PushID"] = member(answer, "pushUuid");
    registration["deviceTopic"] = member(config, "deviceTopic");
    registration["userTopic"] = member(config, "userTopic");
    registration["orgTopics"] = member(config, "orgTopics");
    registration["BrokerAddress"] = member(config, "serverUri");
    registration["cert"] = member(answer, "cert");
    registration["ssl"] = true;
    // When this test passes, config is known to be an object, so it can be indexed without the
    // guard.
    if (!member(config, "sslAlpn").empty()) registration["sslAlpn"] = config["sslAlpn"];
    c->setResponse(registration, true);
  };
  execute(cbt, "registerPush", endpoint);
}

void ServerModule::getTopology(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-topology", ids.deviceUuid + "/topology", false, ids);
  };
  endpoint.parseJson = true;
  endpoint.responseHandler = [](const CBTPtr& c, const HttpResponse&, const Identity& ids,
                                Json::Value& answer) {
    // Setting a named member on an array or a string would throw, so such an answer is replaced by
    // an empty object. The asker then receives an object with at least deviceUuid in it.
    if (!answer.isObject()) answer = Json::Value(Json::objectValue);
    answer["deviceUuid"] = ids.deviceUuid;
    c->setResponse(std::move(answer), true);
  };
  execute(cbt, "getTopology", endpoint);
}

void ServerModule::sendPnsThisIsMe(const CBTPtr& cbt) {
  simplePost(
      cbt, "sendPnsThisIsMe", "/device-pns", "",
      [this](const CBTPtr& c, const Identity& ids) {
        const Json::Value& p = paramsOf(c);
        Json::Value body;
        body["deviceUuid"] = ids.deviceUuid;
        body["vexoIp"] = p["IP4"];
        // A reference into body: what is written to context lands in body, so body must not be
        // reassigned while context is in use.
        Json::Value& context = body["context"];
        context["os"] = CoreUtils::getOsType();
        context["clientVersion"] = clientVersion;
        context["now"]["dateTime"] = CoreUtils::getCurrentTime();
        // A failed time zone lookup costs just the tz field; the rest of the report is still sent.
        try {
          context["now"]["tz"] = CoreUtils::getTimeZone();
        } catch (const std::exception& e) {
          sendErrorEvent("sendPnsThisIsMe getTimeZone", log_level::kWarning, e.what());
        }
        // empty() is true for a missing value but false for the boolean false, so a device without
        // a lock is reported as hasPassword false, while an unknown state is left out. The disk
        // encryption test below works the same way.
        if (!p["HasLock"].empty()) {
          context["screenSaver"]["hasPassword"] = p["HasLock"];
          context["screenSaver"]["lockTimeoutSec"] = p["LockTime"];
        }
        if (!p["MainDiskEncrypted"].empty()) {
          context["diskEncryption"]["diskEncrypted"] = p["MainDiskEncrypted"];
        }
        // A missing list is null and iterates zero times, so no antivirus member is created at
        // all.
        for (const Json::Value& id : p["AntiVirus"]) {
          context["antivirus"]["antivirusIds"].append(id);
        }
        return styled(body);
      },
      false);
}

// Shared by getFqdn and setFqdn. An answer without a name leaves the stored one as it was;
// otherwise commit must follow putString for the change to be written.
void ServerModule::storeVexoName(const Json::Value& answer) {
  if (!answer.isObject() || answer["vexoName"].empty()) return;
  auto editor = preferences->edit();
  editor->putString("vexoName", answer["vexoName"].asString());
  editor->commit();
}

void ServerModule::getFqdn(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-pns", ids.deviceUuid + "/deviceinfo", false, ids);
  };
  endpoint.parseJson = true;
  endpoint.responseHandler = [this](const CBTPtr& c, const HttpResponse&, const Identity&,
                                    Json::Value& answer) {
    // The name has to be stored before the answer is moved into the response, which leaves nothing
    // dependable to read.
    storeVexoName(answer);
    c->setResponse(std::move(answer), true);
  };
  execute(cbt, "getFqdn", endpoint);
}

void ServerModule::setFqdn(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-pns", "devices", false, ids);
  };
  endpoint.bodyBuilder = [](const CBTPtr& c, const Identity&) {
    Json::Value body;
    body["vexoName"] = paramsOf(c)["vexoName"];
    return styled(body);
  };
  endpoint.parseJson = true;
  endpoint.responseHandler = [this](const CBTPtr& c, const HttpResponse&, const Identity&,
                                    Json::Value& answer) {
    // What is kept is the name in the controller's answer, not the one asked for, so the two may
    // differ.
    storeVexoName(answer);
    c->setResponse(std::move(answer), true);
  };
  execute(cbt, "setFqdn", endpoint);
}

void ServerModule::peerDiscovery(const CBTPtr& cbt) {
  const Json::Value& p = paramsOf(cbt);
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr& c, const Identity& ids) {
    const Json::Value& params = paramsOf(c);
    std::string path = ids.deviceUuid;
    if (!params["VIP4"].asString().empty()) {
      path += "/ips/ipv4/" + segment(params["VIP4"]);
    } else if (!params["VIP6"].asString().empty()) {
      path += "/ips/ipv6/" + segment(params["VIP6"]);
    }
    return buildUrl("/device-access", path, false, ids);
  };
  // transportId is sent in every case, as 0 when Protocol is missing, whereas port is left out
  // when absent. Text in either makes asInt throw, which serveLinkRequest turns into a failed
  // answer.
  endpoint.queryParameters.emplace_back("transportId", std::to_string(p["Protocol"].asInt()));
  if (!p["Port"].empty()) {
    endpoint.queryParameters.emplace_back("port", std::to_string(p["Port"].asInt()));
  }
  if (hasText(p, "turnServerId")) {
    endpoint.queryParameters.emplace_back("turnServerId", p["turnServerId"].asString());
  }
  if (hasText(p, "createReason")) {
    endpoint.queryParameters.emplace_back("createReason", p["createReason"].asString());
  }
  endpoint.parseJson = true;
  execute(cbt, "peerDiscovery", endpoint);
}

// Builds one link record for both sendLinkConnection and sendLinkData, so a change here alters
// both reports. Missing flags read as false and missing counters as 0; optional identifiers are
// left out rather than sent empty.
Json::Value ServerModule::linkEventJson(const Json::Value& link) const {
  // Read once, so that ts and sendTs are equal when the link brings no time of its own.
  const Json::UInt64 now = static_cast<Json::UInt64>(epochMs());
  const auto u64 = [&link](const char* key) {
    return link[key].isNull() ? Json::UInt64(0) : link[key].asUInt64();
  };
  Json::Value event;
  event["clientVersion"] = clientVersion;
  event["os"] = CoreUtils::getOsType();
  // ts is the time of the event and sendTs the time this record is built. A ts of 0 is a number,
  // not empty, and is kept.
  event["ts"] = link["ts"].empty() ? Json::Value(now) : link["ts"];
  event["sendTs"] = now;
  event["initiationTime"] = u64("createTime");
  event["initiator"] = link["initiator"].asBool();
  event["linkUuid"] = link["linkId"].asString();
  const bool p2p = link["p2p"].asBool();
  // A link without a p2p flag counts as relayed: serverType is "turn" and turnServer is written,
  // even if it is an empty string.
  event["serverType"] = p2p ? "stun" : "turn";
  if (!p2p) event["turnServer"] = link["turnServer"].asString();
  // asString is used just for the test; the value itself is copied, so its JSON type is preserved.
  if (!link["remoteUuid"].asString().empty()) event["targetDeviceUuid"] = link["remoteUuid"];
  if (!link["v2lanId"].asString().empty()) event["v2lanId"] = link["v2lanId"];
  event["establishedStatus"] = link["established"].asBool() ? "established" : "failed";
  event["sameUserBypass"] = link["sameUserBypass"].asBool();
  // 0 stands for no disconnection time and is left out, unlike the byte counters below, which are
  // sent even when 0.
  if (u64("disconnectedTime") != 0) event["disconnectedTime"] = u64("disconnectedTime");
  if (!link["reason"].isNull() && !link["reason"].asString().empty()) {
    event["reason"] = link["reason"];
  }
  event["totalBytesReceived"] = u64("recvBytes");
  event["totalBytesSent"] = u64("sendBytes");
  event["isTcp"] = link["isTcp"].asBool();
  // Both tests are needed: empty() catches a missing value but is false for an empty string, which
  // the second test catches.
  if (!link["eventUuid"].empty() && !link["eventUuid"].asString().empty()) {
    event["eventUuid"] = link["eventUuid"];
  }
  if (!link["createReason"].asString().empty()) event["createReason"] = link["createReason"];
  return event;
}

// eventType is the last part of the path and also decides on storing: "linkdisconnected" is kept
// when offline, "linkconnection" is not.
void ServerModule::sendLinkConnection(const CBTPtr& cbt, const std::string& eventType) {
  simplePost(
      cbt, "sendLinkConnection", "/device-events", "/events/" + eventType,
      [this](const CBTPtr& c, const Identity&) { return styled(linkEventJson(paramsOf(c))); },
      eventType == "linkdisconnected");
}

void ServerModule::sendLinkData(const CBTPtr& cbt) {
  simplePost(
      cbt, "sendLinkData", "/device-events", "/events/linkdata",
      [this](const CBTPtr& c, const Identity&) {
        Json::Value body;  // stays null (written "null") when there are no links
        // The first append turns the null body into an array, so a single link is sent as an array
        // of one.
        for (const Json::Value& link : paramsOf(c)["links"]) body.append(linkEventJson(link));
        return styled(body);
      },
      true);
}

void ServerModule::sendClientError(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-events", ids.deviceUuid + "/events/clienterror", false, ids);
  };
  endpoint.bodyBuilder = [this](const CBTPtr& c, const Identity&) {
    // A copy, so the request keeps its parameters as they came. The fields set below replace any
    // the asker gave under the same names.
    Json::Value body = paramsOf(c);
    body["clientVersion"] = clientVersion;
    body["os"] = CoreUtils::getOsType();
    body["sendTs"] = static_cast<Json::UInt64>(epochMs());
    // body is not const, so looking up a missing eventUuid inserts it as null; removeMember takes
    // that out again as well as an empty one. isString comes before asString, which throws on an
    // array or object.
    if (body["eventUuid"].empty() ||
        (body["eventUuid"].isString() && body["eventUuid"].asString().empty())) {
      body.removeMember("eventUuid");
    }
    return styled(body);
  };
  // A failed error report must not raise another error report (it would never end).
  endpoint.errorEventOn422 = false;
  execute(cbt, "sendClientError", endpoint);
}

void ServerModule::sendLinkPerfData(const CBTPtr& cbt) {
  simplePost(
      cbt, "sendLinkPerfData", "/device-events", "/events/perfdata",
      [](const CBTPtr& c, const Identity&) {
        Json::Value body = paramsOf(c);
        const Json::UInt64 now = static_cast<Json::UInt64>(epochMs());
        // The records share one send time. A body that is not an array goes out unchanged.
        if (body.isArray()) {
          for (Json::Value& record : body) record["sendTs"] = now;
        }
        return styled(body);
      },
      true);
}

void ServerModule::getTurnRoutes(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/manage-routes", ids.deviceUuid + "/routes", false, ids);
  };
  // A missing amount is null, which asInt reads as 0, so the query then says limit=0.
  endpoint.queryParameters.emplace_back("limit", std::to_string(paramsOf(cbt)["amount"].asInt()));
  endpoint.parseJson = true;
  execute(cbt, "getTurnRoutes", endpoint);
}

void ServerModule::sendTurnRoutesRes(const CBTPtr& cbt) {
  simplePost(
      cbt, "sendTurnRoutesRes", "/device-events", "/events/turnperfdata",
      [](const CBTPtr& c, const Identity&) { return styled(paramsOf(c)); }, false);
}

void ServerModule::requestFileUpload(const CBTPtr& cbt) {
  // This asks the controller about the upload and sends no file content; the transfer is the
  // separate uploadFile action. Encoding keeps a slash in the file name from adding a path level.
  simpleGet(cbt, "requestFileUpload", "/device-pns", "/logs/" + segment(paramsOf(cbt)["filename"]));
}

void ServerModule::requestAvailableDevices(const CBTPtr& cbt) {
  // A missing cli flag reads as false and selects "/device-tsh2".
  const bool cli = paramsOf(cbt)["cli"].asBool();
  simpleGet(cbt, "requestAvailableDevices", cli ? "/device-troubleshooting" : "/device-tsh2",
            "/deviceinfo");
}

void ServerModule::requestRelayLocation(const CBTPtr& cbt) {
  simpleGet(cbt, "requestRelayLocation", "/device-troubleshooting",
            "/geolocations/" + segment(paramsOf(cbt)["ip"]));
}

void ServerModule::getDnsConfiguration(const CBTPtr& cbt) {
  simpleGet(cbt, "getDnsConfiguration", "/device-dns", "/dns");
}

void ServerModule::sendIamAlive(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr&, const Identity& ids) {
    return buildUrl("/device-liveness", ids.deviceUuid + "/logind", false, ids);
  };
  // The builder is set although the body is empty: having one is what sets this endpoint apart
  // from those of simpleGet.
  endpoint.bodyBuilder = [](const CBTPtr&, const Identity&) { return std::string(); };
  endpoint.contentType = "application/x-www-form-urlencoded";
  execute(cbt, "sendIamAlive", endpoint);
}

void ServerModule::getHostnameConfiguration(const CBTPtr& cbt) {
  simpleGet(cbt, "getHostnameConfiguration", "/device-hostnames", "/hostnames");
}

void ServerModule::getProxyConfiguration(const CBTPtr& cbt) {
  simpleGet(cbt, "getProxyConfiguration", "/device-proxies", "/proxy");
}

// Sets the response but does not complete the CBT; getExternalIp and getClientVersion do that
// afterwards. The bounds depend on name, and a text outside them gives a failed response with the
// reason.
void ServerModule::takeTextAnswer(const CBTPtr& cbt, const std::string& name,
                                  const std::string& text) {
  std::string error;
  if (answerTextWithinBounds(text, controllerAnswerBounds(name), error)) {
    cbt->setResponse(text, true);
    return;
  }
  // pass yields nothing while a repeated warning is held back, and otherwise the number held.
  // After three held ones the line ends with "(3 more since the last one)". The key contains name,
  // so the two requests are counted apart.
  if (const auto held = answerNotes.pass(name + " unread")) {
    log(log_level::kWarning, "The", name, "answer could not be used:", error,
        *held == 0 ? "" : "(" + std::to_string(*held) + " more since the last one)");
  }
  cbt->setResponse("The answer could not be used - " + error, false);
}

// Goes to the configured service directly rather than through execute, so it has to complete the
// CBT itself, once, after either branch. An answer other than 200, even another 2xx, is reported
// as an error.
void ServerModule::getExternalIp(const CBTPtr& cbt) {
  const HttpResponse response = requestUrl(false, serverconfig::text("IpService"));
  answeredBy(response, "getExternalIp");
  if (response.statusCode == 200) {
    takeTextAnswer(cbt, "getExternalIp", response.text);
  } else {
    reportHttpError(cbt, response, "getExternalIp");
  }
  completeCBT(cbt);
}

void ServerModule::getClientVersion(const CBTPtr& cbt) {
  const std::string url =
      Configuration::getInstance().text(config::kVersionUpdater, config::kVersionInfoUrl, "");
  // No separator is added, so the configured address must end with the one it needs. A missing
  // file_name encodes to nothing and requests the address as it stands.
  const HttpResponse response = requestUrl(false, url + segment(paramsOf(cbt)["file_name"]));
  answeredBy(response, "getClientVersion");
  if (response.statusCode == 200) {
    takeTextAnswer(cbt, "getClientVersion", response.text);
  } else {
    reportHttpError(cbt, response, "getClientVersion");
  }
  completeCBT(cbt);
}

}  // namespace core
