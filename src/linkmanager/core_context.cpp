/*
 * Gathers the platform layer's optional readings into one plain struct; password, lock time and
 * disk state each get a known flag, so that a failed reading can be told from a real negative.
 */
#include "linkmanager/core_context.h"

namespace core {

policy::PostureFacts ICoreContext::postureFacts() {
  policy::PostureFacts facts;
  const std::optional<bool> password = hasPassword();
  const std::optional<std::int32_t> lockTime = screenSaverTimeout();
  facts.antivirusIds = antivirusIds();
  const std::optional<bool> disk = mainDiskEncrypted();
  facts.hasPassword = password.value_or(false);
  facts.passwordKnown = password.has_value();
  facts.lockTime = lockTime.value_or(policy::kNoLockTime);
  facts.lockTimeKnown = lockTime.has_value();
  facts.mainDiskEncrypted = disk.value_or(false);
  facts.diskKnown = disk.has_value();
  return facts;
}

}  // namespace core
