#include "engine/links/nice_receive_path.h"

namespace skiffen {

void NiceReceivePath::ReceiveFirst(const char* data, uint32_t length) {
  const bool dtlsRecord = LooksLikeDtls(data, length);
  if (length == VirtualLink::kNonceSize && !dtlsRecord) return;
  if (dtlsRecord) peerRecordSeen = true;
  channel.QueueReceived(data, length);
}

}  // namespace skiffen
