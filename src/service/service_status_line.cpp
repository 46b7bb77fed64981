#include "service/service_status_line.h"

namespace core {

namespace {

bool isDown(const ServiceHealth::State& state) { return state.known && !state.up && !state.trying; }

std::string linksText(const ServiceHealth::Session& session) {
  const int total = session.directLinks + session.relayedLinks;
  if (total == 0) return "no links up";
  std::string text = std::to_string(total) + (total == 1 ? " link up (" : " links up (");
  if (session.directLinks > 0) text += std::to_string(session.directLinks) + " direct";
  if (session.directLinks > 0 && session.relayedLinks > 0) text += ", ";
  if (session.relayedLinks > 0) text += std::to_string(session.relayedLinks) + " relayed";
  return text + ")";
}

// "Controller not reached: no connection to it", or the controller's other trouble.
std::string controllerText(const ServiceHealth::State& controller) {
  const std::string notReached = "not reached";
  if (controller.reason.compare(0, notReached.size(), notReached) == 0) {
    return "Controller " + controller.reason;
  }
  return "Controller: " + (controller.reason.empty() ? "down" : controller.reason);
}

}  // namespace

std::string serviceStatusLine(const ServiceHealth::Session& session,
                              const ServiceHealth::State& controller,
                              const ServiceHealth::State& push,
                              const ServiceHealth::State& tunnel) {
  if (!session.loggedIn) {
    return isDown(controller) ? controllerText(controller) + "; logged out" : "Logged out";
  }
  std::string line =
      session.user.empty() ? "Logged in with a login key" : "Logged in as " + session.user;
  line += "; " + linksText(session);
  if (isDown(controller)) line += "; " + controllerText(controller);
  if (isDown(push)) line += "; push connection down";
  if (isDown(tunnel)) line += "; tunnel device gone";
  return line;
}

std::string currentServiceStatusLine() {
  return serviceStatusLine(ServiceHealth::session(),
                           ServiceHealth::get(ServiceHealth::Part::Controller),
                           ServiceHealth::get(ServiceHealth::Part::Push),
                           ServiceHealth::get(ServiceHealth::Part::Tunnel));
}

}  // namespace core
