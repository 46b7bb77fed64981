// libFuzzer target: MQTT push messages as the broker hands them over. One input holds several
// messages separated by line feeds; split pieces go through one assembler (whose bounds must
// hold after every piece), whole and reassembled texts through the push message parser, and
// every text through the masking that logs show.
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "controller/push_message.h"
#include "controller/split_message_assembler.h"
#include "fuzz_progress.h"
#include "runtime/sys_exception.h"

namespace {

using core::SplitMessageAssembler;

// Whether the text is a push message.
bool parse(const std::string& text) {
  try {
    const PushMessage message(text);
    if (message.type._to_integral() > 7) std::abort();
    return true;
  } catch (const skiffen::SysException&) {  // not JSON, or no "contextType"
  } catch (const Json::Exception&) {        // "contextType" is not a text
  } catch (const std::runtime_error&) {     // "contextType" names no kind
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  SplitMessageAssembler assembler;
  SplitMessageAssembler::Limits limits;
  // Small bounds, so that the fuzzer reaches refusal, eviction and expiry.
  limits.maxAmount = 16;
  limits.maxBufferedBytes = 2048;
  limits.expiry = 1s;
  SplitMessageAssembler::Clock::time_point now{};
  const std::string input(reinterpret_cast<const char*>(data), size);
  bool anyMessage = false;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(start, end - start);
    start = end + 1;
    now += 150ms;
    const auto result = assembler.add(text, limits, now);
    if (assembler.bufferedBytes() > limits.maxBufferedBytes) std::abort();
    PushMessage::loggableText(text);
    using Status = SplitMessageAssembler::Status;
    if (result.status == Status::Whole || result.status == Status::Complete) {
      anyMessage = parse(result.text) || anyMessage;
    }
  }
  if (anyMessage) fuzzprogress::parsed();
  return 0;
}
