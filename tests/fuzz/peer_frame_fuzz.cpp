// libFuzzer target: a link-test reply frame from a peer, read and recorded into an open
// echo-test cycle.
#include "engine/links/link_test_state.h"
#include "fuzz_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static skiffen::LinkTestState state;
  static const std::array<bool, 3> all = {true, true, true};
  state.GenerateTestData(all, 20, 20, 1000, 100);
  const auto payload = skiffen::linktest::ReadFrame(data, size);
  if (payload) fuzzprogress::parsed();
  if (payload) state.RecordReply(*payload, skiffen::linktest::NowMs());
  state.TestDone(all, 1000, 20, 20, skiffen::CompareWeights{}, 2, 2);
  return 0;
}
