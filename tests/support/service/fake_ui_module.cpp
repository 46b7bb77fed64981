/*
 * Adds an HTTPS responder to a recording module: initialize() starts it from the UI section of the
 * configuration when both PEM files exist, and cleanup() stops it.
 */
#include "support/service/fake_ui_module.h"

#include <spdlog/spdlog.h>

#include "runtime/configuration.h"
#include "runtime/core_utils.h"

namespace testsupport {

FakeUiModule::FakeUiModule(core::CfxHandle* handle, std::string recordFile)
    : RecordingModule(handle, core::ModuleType::UI, std::move(recordFile)) {}

void FakeUiModule::initialize() {
  RecordingModule::initialize();
  if (!core::CoreUtils::fileExists(kCertFile) || !core::CoreUtils::fileExists(kKeyFile)) return;
  const Json::Value ui = (*core::Configuration::getInstance().snapshot())["UI"];
  responder_ = std::make_unique<StatusResponder>(ui["Port"].asInt(), ui["auth"].asString(),
                                                 kCertFile, kKeyFile);
  spdlog::info("FakeUiModule: answering /status on port {}", ui["Port"].asInt());
}

void FakeUiModule::cleanup() {
  // Destroying the responder joins its thread and closes its port before the base class records
  // the cleanup; without a responder this does nothing.
  responder_.reset();
  RecordingModule::cleanup();
}

}  // namespace testsupport
