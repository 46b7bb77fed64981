/*
 * Converts relay records between JsonCpp values and a plain struct. Input from the link form or
 * the controller form ends in the same five fields, so a record read from either can be written
 * out in link or engine form. The two list readers apply the matching single-record reader to each
 * element.
 */
#include "linkmanager/turn_server.h"

namespace core {

TurnServer TurnServer::fromLinkJson(const Json::Value& json) {
  TurnServer server;
  server.host = json["host"].asString();
  server.username = json["username"].asString();
  server.password = json["password"].asString();
  server.secure = json["secure"].asBool();
  server.transport = json["transport"].asString();
  return server;
}

Json::Value TurnServer::toLinkJson() const {
  Json::Value json(Json::objectValue);
  json["host"] = host;
  json["username"] = username;
  json["password"] = password;
  json["secure"] = secure;
  json["transport"] = transport;
  return json;
}

TurnServer TurnServer::fromControllerJson(const Json::Value& json) {
  TurnServer server;
  server.host = json["host"].asString();
  // Indexing a const null value gives null again, so an answer without "cred" yields empty texts
  // here and adds nothing to the caller's JSON.
  server.username = json["cred"]["user"].asString();
  server.password = json["cred"]["token"].asString();
  server.secure = json["isSecure"].asBool();
  server.transport = json["transport"].asString();
  return server;
}

Json::Value TurnServer::toEngineJson() const {
  Json::Value json(Json::objectValue);
  json["Address"] = host;
  json["User"] = username;
  json["Password"] = password;
  json["Transport"] = transport;
  json["Secure"] = secure;
  return json;
}

void TurnServer::readLinkList(const Json::Value& array, std::vector<TurnServer>& list) {
  // The list is not cleared first, and records appended before a bad entry throws stay in it.
  for (const auto& entry : array) list.push_back(fromLinkJson(entry));
}

void TurnServer::readControllerList(const Json::Value& array, std::vector<TurnServer>& list) {
  for (const auto& entry : array) list.push_back(fromControllerJson(entry));
}

}  // namespace core
