/*
 * Keeps in memory the latest report about each part and about the login session, and calls one
 * observer after a change. The data lives in function-local statics guarded by healthMutex; a
 * writer changes it in an inner block, releases that lock and then calls tellObserver. Readers get
 * copies, so no caller holds a reference into the shared data. The observer gets no arguments and
 * has to ask for the state, which may by then include a later report from another thread.
 */
#include "runtime/service_health.h"

#include <array>
#include <chrono>
#include <mutex>

#include "runtime/clock.h"

namespace core {

namespace {

// Must equal the number of entries in Part: the enum value is used as the array index without a
// range check.
constexpr std::size_t kParts = 4;

std::mutex& healthMutex() {
  static std::mutex mutex;
  return mutex;
}

std::array<ServiceHealth::State, kParts>& states() {
  static std::array<ServiceHealth::State, kParts> all;
  return all;
}

ServiceHealth::Session& currentSession() {
  static ServiceHealth::Session session;
  return session;
}

// observerMutex guards the observer and serialises its calls; it is taken without
// healthMutex held (the observer reads the health).
std::mutex& observerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& observer() {
  static std::function<void()> function;
  return function;
}

// The observer runs with observerMutex held. It may call get and session, but a report that
// notifies, or setObserver, would lock the same non-recursive mutex again.
void tellObserver() {
  std::lock_guard<std::mutex> lock(observerMutex());
  if (observer()) observer()();
}

void set(ServiceHealth::Part part, bool up, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    ServiceHealth::State& state = states()[static_cast<std::size_t>(part)];
    // Tested before known and up are overwritten. Trying at 1000, down at 5000 and down at 9000
    // with a new reason leave sinceMs at 1000; up at 12000 sets it to 12000.
    if (!state.known || state.up != up) state.sinceMs = epochMs();
    state.known = true;
    state.trying = false;
    state.up = up;
    state.reason = up ? std::string() : reason;
  }
  tellObserver();
}

}  // namespace

void ServiceHealth::reportUp(Part part) { set(part, true, std::string()); }

void ServiceHealth::reportDown(Part part, const std::string& reason) { set(part, false, reason); }

void ServiceHealth::reportTrying(Part part) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    State& state = states()[static_cast<std::size_t>(part)];
    // An earlier outcome stays and the observer is not told; after forget or clear the part can be
    // marked as trying again.
    if (state.known) return;
    state.known = true;
    state.trying = true;
    state.up = false;
    state.reason.clear();
    state.sinceMs = epochMs();
  }
  tellObserver();
}

ServiceHealth::State ServiceHealth::get(Part part) {
  std::lock_guard<std::mutex> lock(healthMutex());
  return states()[static_cast<std::size_t>(part)];
}

void ServiceHealth::forget(Part part) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    states()[static_cast<std::size_t>(part)] = State();
  }
  tellObserver();
}

void ServiceHealth::clear() {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    states().fill(State());
    currentSession() = Session();
  }
  tellObserver();
}

void ServiceHealth::reportLoggingIn(bool inProgress) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    if (currentSession().loggingIn == inProgress) return;
    currentSession().loggingIn = inProgress;
  }
  tellObserver();
}

void ServiceHealth::reportLoggedIn(const std::string& user) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    currentSession().loggedIn = true;
    currentSession().loggingIn = false;
    currentSession().user = user;
  }
  tellObserver();
}

void ServiceHealth::reportLoggedOut() {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    currentSession() = Session();
  }
  tellObserver();
}

void ServiceHealth::reportLinks(int direct, int relayed, int relayedTcp) {
  {
    std::lock_guard<std::mutex> lock(healthMutex());
    currentSession().directLinks = direct;
    currentSession().relayedLinks = relayed;
    currentSession().relayedTcpLinks = relayedTcp;
  }
  tellObserver();
}

ServiceHealth::Session ServiceHealth::session() {
  std::lock_guard<std::mutex> lock(healthMutex());
  return currentSession();
}

// Waits for an observer call in progress, so the former function is no longer running when this
// returns.
void ServiceHealth::setObserver(std::function<void()> function) {
  std::lock_guard<std::mutex> lock(observerMutex());
  observer() = std::move(function);
}

const char* ServiceHealth::name(Part part) {
  switch (part) {
    case Part::Controller:
      return "controller";
    case Part::Push:
      return "push";
    case Part::Tunnel:
      return "tunnel";
    case Part::Dns:
      return "dns";
  }
  return "";
}

}  // namespace core
