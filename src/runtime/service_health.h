// core::ServiceHealth: what the status reports about the parts a session needs — the
// controller, the push connection and the tunnel device. Each part is set by the module that
// meets it (Server, Core, the engine interface) from any thread, and read by the status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace core {

class ServiceHealth {
 public:
  // Dns: whether the system resolver sends the organisation's names to our resolver (known
  // only while names are wanted).
  enum class Part { Controller, Push, Tunnel, Dns };

  struct State {
    bool known = false;        // nothing was reported yet
    bool up = true;            // the part works as far as its module knows
    bool trying = false;       // first tried, no outcome yet (up is false then)
    std::string reason;        // why it is down, in words a user reads
    std::int64_t sinceMs = 0;  // when it last changed (milliseconds since 1970)
  };

  // The session as the service's one-line summary shows it.
  struct Session {
    bool loggedIn = false;
    std::string user;         // who logged in; empty for a login key
    int directLinks = 0;      // links up straight between the two devices
    int relayedLinks = 0;     // links up through a relay over UDP
    int relayedTcpLinks = 0;  // links up through a relay over TCP
    bool loggingIn = false;   // a login is under way (not logged in yet)
  };

  ServiceHealth() = delete;

  static void reportUp(Part part);
  static void reportDown(Part part, const std::string& reason);
  // The part is being tried for the first time: nothing answered or failed yet. An earlier
  // report is kept.
  static void reportTrying(Part part);
  static State get(Part part);
  // Forgets the part's reports (the session that had it ended).
  static void forget(Part part);
  // Forgets every report (tests).
  static void clear();
  // The part's name in the status answer: "controller", "push", "tunnel", "dns".
  static const char* name(Part part);

  // A login started (true) or ended without a session (false); a session that starts ends it.
  static void reportLoggingIn(bool inProgress);
  static void reportLoggedIn(const std::string& user);
  // Logged out: no session, no links.
  static void reportLoggedOut();
  static void reportLinks(int direct, int relayed, int relayedTcp = 0);
  static Session session();
  // Told after every report, on the reporting thread and outside the lock (the service's
  // systemd notifier); an empty function removes it. Observer calls never overlap.
  static void setObserver(std::function<void()> observer);
};

}  // namespace core
