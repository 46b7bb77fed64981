// testsupport::FakeUiModule: stands in for the local API module: records its CBTs and, when
// "ui_cert.pem" and "ui_key.pem" lie in the working folder, answers GET /status over HTTPS on
// UI.Port with the UI.auth key, inside the service's process like the real module.
#pragma once

#include <memory>

#include "support/service/recording_module.h"
#include "support/service/status_responder.h"

namespace testsupport {

class FakeUiModule : public RecordingModule {
 public:
  static constexpr const char* kCertFile = "ui_cert.pem";
  static constexpr const char* kKeyFile = "ui_key.pem";

  FakeUiModule(core::CfxHandle* handle, std::string recordFile);

  void initialize() override;
  void cleanup() override;

 private:
  std::unique_ptr<StatusResponder> responder_;
};

}  // namespace testsupport
