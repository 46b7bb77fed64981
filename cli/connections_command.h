// The connections command: the service's links with their connection kinds, state, relay and
// measured quality ("all"), or the links that carry routes with their address ranges
// ("gateway").
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class ConnectionsCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void prepare() override;
  void step() override;

 private:
  static void printAllLinks(const Json::Value& tunnels);
  static void printPrimaryRow(const Json::Value& link);
  static void printSecondaryRow(const Json::Value& link, const std::string& kind);
  static void printRelayCells(const Json::Value& stats, const Json::Value& location,
                              const std::string& relayHost);
  static void printQualityCells(const Json::Value& stats, const Json::Value& speed);
  static bool isLinkConnected(const Json::Value& stats);
  // A row for a peer (or a link's peer) that stopped answering and is being tried again.
  static void printNotAnswering(const Json::Value& peer);
  static void printGatewayLinks(const Json::Value& tunnels);

  std::string mode_;
};

}  // namespace troubleshooting
