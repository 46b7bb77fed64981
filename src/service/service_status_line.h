// core::serviceStatusLine: the one line `systemctl status orvane-service` shows of the service's
// state ("Logged in as alice; 2 links up (1 direct, 1 relayed)"), made from what the modules
// report to ServiceHealth.
#pragma once

#include <string>

#include "runtime/service_health.h"

namespace core {

std::string serviceStatusLine(const ServiceHealth::Session& session,
                              const ServiceHealth::State& controller,
                              const ServiceHealth::State& push, const ServiceHealth::State& tunnel,
                              const ServiceHealth::State& dns = ServiceHealth::State());

// The same from the current reports.
std::string currentServiceStatusLine();

}  // namespace core
