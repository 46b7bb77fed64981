/*
 * Turns the reported session and the states of controller, push, tunnel and DNS into one line of
 * text whose parts are joined by "; ". Without a login the line holds the login state and, at
 * most, the controller's trouble; with one it names the user, counts the links and then adds each
 * part that is down. The text is built from the arguments alone, and a second entry point fills
 * these from the current reports.
 */
#include "service/service_status_line.h"

#include <utility>

#include "runtime/link_kind.h"

namespace core {

namespace {

// A part that has not reported yet, or is still trying, does not count as down, so a normal start
// shows no trouble.
bool isDown(const ServiceHealth::State& state) { return state.known && !state.up && !state.trying; }

// Each kind of link named as every command of orvane-cli names it.
std::string linksText(const ServiceHealth::Session& session) {
  const int total = session.directLinks + session.relayedLinks + session.relayedTcpLinks;
  // Leaving here keeps the brackets below from ever being empty.
  if (total == 0) return "no links up";
  std::string counts;
  const std::pair<int, const char*> kinds[] = {
      {session.directLinks, linkKindName(true, false)},
      {session.relayedLinks, linkKindName(false, false)},
      {session.relayedTcpLinks, linkKindName(false, true)}};
  // Kinds with no links are skipped: counts of 2, 0 and 1 give "3 links up (" with two entries,
  // the first without a comma before it.
  for (const auto& [count, name] : kinds) {
    if (count == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(count) + " " + name;
  }
  return std::to_string(total) + (total == 1 ? " link up (" : " links up (") + counts + ")";
}

// "Controller not reached: no connection to it", or the controller's other trouble.
std::string controllerText(const ServiceHealth::State& controller) {
  const std::string notReached = "not reached";
  // A reason that starts with "not reached" completes the sentence itself, so no colon goes before
  // it; a shorter or empty reason simply does not match.
  if (controller.reason.compare(0, notReached.size(), notReached) == 0) {
    return "Controller " + controller.reason;
  }
  return "Controller: " + (controller.reason.empty() ? "down" : controller.reason);
}

}  // namespace

std::string serviceStatusLine(const ServiceHealth::Session& session,
                              const ServiceHealth::State& controller,
                              const ServiceHealth::State& push, const ServiceHealth::State& tunnel,
                              const ServiceHealth::State& dns) {
  if (!session.loggedIn) {
    // Said as orvane-cli --status says it: a login under way is not "logged out".
    const char* state = session.loggingIn ? "logging in" : "logged out";
    // The trouble comes first because it explains why there is no login yet.
    if (isDown(controller)) return controllerText(controller) + "; " + state;
    return session.loggingIn ? "Logging in" : "Logged out";
  }
  std::string line =
      session.user.empty() ? "Logged in with a login key" : "Logged in as " + session.user;
  line += "; " + linksText(session);
  if (isDown(controller)) line += "; " + controllerText(controller);
  if (isDown(push)) line += "; push connection down";
  if (isDown(tunnel)) line += "; tunnel device gone";
  if (isDown(dns)) line += "; DNS not configured: " + dns.reason;
  return line;
}

std::string currentServiceStatusLine() {
  return serviceStatusLine(ServiceHealth::session(),
                           ServiceHealth::get(ServiceHealth::Part::Controller),
                           ServiceHealth::get(ServiceHealth::Part::Push),
                           ServiceHealth::get(ServiceHealth::Part::Tunnel),
                           ServiceHealth::get(ServiceHealth::Part::Dns));
}

}  // namespace core
