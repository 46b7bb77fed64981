// core::ReportedLoginState: the Core module's login state (a LoginState value), which tells the
// service's health summary whenever a login starts or ends, so that the one-line status the
// service gives systemd says what the status answer says.
#pragma once

#include "runtime/enums.h"
#include "runtime/service_health.h"

namespace core {

class ReportedLoginState {
 public:
  explicit ReportedLoginState(int state) : state_(state) {}

  ReportedLoginState& operator=(int state) {
    state_ = state;
    // A login that succeeds is told by the session's own report, which ends "logging in" with
    // it: ended here first, the line would say "logged out" for a moment in between.
    if (state == LoginState::LoginProgress) {
      ServiceHealth::reportLoggingIn(true);
    } else if (state == LoginState::LoggedOut || state == LoginState::LogoutProgress) {
      ServiceHealth::reportLoggingIn(false);
    }
    return *this;
  }
  operator int() const { return state_; }

 private:
  int state_;
};

}  // namespace core
