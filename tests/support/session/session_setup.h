// Shared set-up of the Core module's session tests: the process's state folder, a clean
// start for every test, the Server module pointed at the test controller, and link events
// from the LinkManager fake.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "runtime/fx_lib.h"
#include "support/session/session_fakes.h"
#include "support/test_controller.h"

namespace orvane::test {

// The folder of this process's state files, made and named in ORVANE_FOLDER_PATH on first
// use: the preferences registry keeps every store bound to the folder it was first read from.
const std::string& processFolder();

// Removes what an earlier test in this process left: the pending error events and the
// Server module's preferences (session, device, headless flag).
void clearSessionState();

// ServerConnection overrides that send the Server module to `controller` (its CA trusted,
// its IP and DNS-over-HTTPS services used) with one quick retry.
void pointAtController(Json::Value& overrides, const testsupport::TestController& controller,
                       int requestTimeoutMs);

// The factory of the real Server module, for the real modules of SessionFakes.
core::FxLib::ModuleFactory serverModuleFactory();

// A CONNECTION event of LinkManager about link `linkId` of peer "peer-<linkId>".
Json::Value linkEvent(const std::string& subType, const std::string& linkId);

// Sends `event` from the LinkManager fake to Core; Core's answer.
Seen publishLinkEvent(SessionFakes& fakes, const Json::Value& event);

}  // namespace orvane::test
