// core::TurnServer: one TURN relay of a link, with its three JSON forms (link, controller and
// engine form).
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace core {

struct TurnServer {
  std::string host;  // host name or address, optionally with ":" and a port
  std::string username;
  std::string password;
  bool secure = false;
  std::string transport;

  // {"host", "username", "password", "secure", "transport"}: the Link JSON's "turn" entries.
  static TurnServer fromLinkJson(const Json::Value& json);
  Json::Value toLinkJson() const;
  // {"host", "cred": {"user", "token"}, "isSecure", "transport"}: controller answers and pushes.
  static TurnServer fromControllerJson(const Json::Value& json);
  // {"Address", "User", "Password", "Transport", "Secure"}: CreateLink and TurnTest requests.
  Json::Value toEngineJson() const;

  // Append one record per element of the array, in order (null or missing: nothing). Throw the
  // JSON library's error for members of the wrong type.
  static void readLinkList(const Json::Value& array, std::vector<TurnServer>& list);
  static void readControllerList(const Json::Value& array, std::vector<TurnServer>& list);

  bool operator==(const TurnServer& other) const {
    return host == other.host && username == other.username && password == other.password &&
           secure == other.secure && transport == other.transport;
  }
};

}  // namespace core
