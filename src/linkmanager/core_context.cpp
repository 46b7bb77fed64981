#include "linkmanager/core_context.h"

namespace core {

policy::PostureFacts ICoreContext::postureFacts() {
  policy::PostureFacts facts;
  facts.hasPassword = hasPassword().value_or(false);
  facts.lockTime = screenSaverTimeout().value_or(policy::kNoLockTime);
  facts.antivirusIds = antivirusIds();
  facts.mainDiskEncrypted = mainDiskEncrypted();
  return facts;
}

}  // namespace core
