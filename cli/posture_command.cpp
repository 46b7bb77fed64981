#include "cli/posture_command.h"

#include <map>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 22;
// A fact the service could not tell on this machine (no user at the console, a disk that
// cannot be queried).
constexpr const char* kUnknown = "unknown";

const std::map<std::string, std::string>& antivirusDisplayNames() {
  static const std::map<std::string, std::string> names = {
      {"any", "Any"},
      {"windefender", "Windows Defender"},
      {"sophos", "Sophos"},
      {"opswat", "OPSWAT"},
      {"carbonblack", "VMware Carbon Black"},
      {"hysolate", "Hysolate"},
      {"cybereeason", "Cybereason"},
  };
  return names;
}

std::string productList(const Json::Value& products) {
  // No list at all: the service did not say what runs (a list it read and found empty is []).
  if (products.isNull()) return kUnknown;
  std::string text;
  bool any = false;
  for (const Json::Value& product : elements(products)) {
    const auto found = antivirusDisplayNames().find(textOf(product));
    text += (found == antivirusDisplayNames().end() ? std::string() : found->second) + ",";
    any = true;
  }
  if (!any) return yesNo(false);
  text.pop_back();
  return text;
}

// A text the service gave, or "unknown" when it gave none.
std::string knownOr(const std::string& text) { return text.empty() ? kUnknown : text; }

// Whether the service names the fact as one it could not tell on this machine.
bool isUnknown(const Json::Value& answer, const char* fact) {
  for (const Json::Value& name : elements(member(answer, "Unknown"))) {
    if (textOf(name) == fact) return true;
  }
  return false;
}

// The screen lock meets the rules' ask when the account has a password and the screen locks
// within 15 minutes. A fact known to fail decides; otherwise an unknown one leaves it unknown.
std::string screenLock(const Json::Value& answer) {
  const bool passwordUnknown = isUnknown(answer, "HasLock");
  const bool lockTimeUnknown = isUnknown(answer, "LockTime");
  if (!passwordUnknown && !truthOf(member(answer, "HasLock"))) return yesNo(false);
  if (!lockTimeUnknown && int32Of(member(answer, "LockTime")) > 900) return yesNo(false);
  if (passwordUnknown || lockTimeUnknown) return kUnknown;
  return yesNo(true);
}

}  // namespace

void PostureCommand::step() {
  Json::Value answer;
  if (!request(answer, "posture", 15000)) return;
  for (const char* label :
       {"Time", "Operating System", "Screensaver Password", "Endpoint Protection",
        "Main Disk Encryption", "External IP", "Country"}) {
    printCell(label, kWidth);
  }
  lineEnd();
  printCell(formatTimestamp(textOf(member(answer, "time")), "%F %T"), kWidth);
  printCell(textOf(member(answer, "OperatingSystem")), kWidth);
  printCell(screenLock(answer), kWidth);
  printCell(productList(member(answer, "AntiVirus")), kWidth);
  printCell(isUnknown(answer, "MainDiskEncrypted")
                ? kUnknown
                : yesNo(truthOf(member(answer, "MainDiskEncrypted"))),
            kWidth);
  // The external address and its country are left out of the answer when they cannot be
  // learnt (no way to the address or location service).
  printCell(knownOr(textOf(member(answer, "ip"))), kWidth);
  printCell(knownOr(textOf(member(answer, {"Location", "countryName"}))), kWidth);
  lineEnd();
  done_ = true;
}

}  // namespace troubleshooting
