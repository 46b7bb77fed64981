#include "cli/posture_command.h"

#include <map>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kWidth = 22;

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
  printCell(yesNo(truthOf(member(answer, "HasLock")) && int32Of(member(answer, "LockTime")) <= 900),
            kWidth);
  printCell(productList(member(answer, "AntiVirus")), kWidth);
  printCell(yesNo(truthOf(member(answer, "MainDiskEncrypted"))), kWidth);
  printCell(textOf(member(answer, "ip")), kWidth);
  printCell(textOf(member(answer, {"Location", "countryName"})), kWidth);
  lineEnd();
  done_ = true;
}

}  // namespace troubleshooting
