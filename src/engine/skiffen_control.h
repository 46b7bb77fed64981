// skiffen::SkiffenControl: one control message between the engine and the module that drives it
// (its controller, see quon_controller_link.h), with the parsing and checks of its "ORVANE"
// envelope and the writing of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "runtime/sys_exception.h"

namespace skiffen {

// Raised when an envelope breaks the protocol. Reason() is the bare message, without the
// source location that what() carries, so it can be sent back as an answer text.
class ControlFormatError : public SysException {
 public:
  ControlFormatError(std::string reason, const char* file, int line, int error)
      : SysException(reason, file, line, error), reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

class SkiffenControl {
 public:
  enum ControlType : int32_t { kRequest = 0, kResponse = 1, kInvalid = 2 };

  static constexpr uint32_t kProtocolVersion = 6;
  static constexpr const char* kHeader = "ORVANE";

  // A fresh request (a notification) with the next transaction id of the process.
  SkiffenControl();
  // Parses the envelope text; used by the controller with its per-command templates.
  explicit SkiffenControl(const std::string& text);
  // Reads an envelope held in memory.
  explicit SkiffenControl(const Json::Value& envelope);

  Json::Value ToJson() const;

  Json::Value& GetRequest() { return request; }
  Json::Value& GetResponse() { return response; }
  const Json::Value& GetRequest() const { return request; }
  const Json::Value& GetResponse() const { return response; }

  // Also writes the id into the request part as "TransactionId".
  void SetTransactionId(uint64_t id);
  uint64_t GetTransactionId() const { return transactionId; }
  int32_t GetControlType() const { return controlType; }
  void SetControlType(int32_t type) { controlType = type; }

  // Reads "TransactionId" of an envelope that may be malformed elsewhere, so a broken request
  // can still be answered. False when the envelope carries no readable id.
  static bool PeekTransactionId(const Json::Value& envelope, uint64_t& id);

  // The envelope (or any JSON value) in styled form with every credential member masked
  // (whatever its value holds) and the ICE password of every session description in a text
  // member masked; the only form in which controls may reach a log line.
  static std::string MaskedText(const Json::Value& value);
  // The same for JSON text that could not be parsed: credential members' values (strings,
  // tokens, objects and arrays whole) and ICE passwords are masked.
  static std::string MaskedRawText(const std::string& text);

 private:
  void Read(const Json::Value& envelope, const std::string* sourceText);

  static std::atomic<uint64_t> transactionCounter;

  const char* controlTypeNames[3];
  uint32_t protocolVersion;
  uint64_t transactionId;
  int32_t controlType;
  Json::Value request;
  Json::Value response;
};

}  // namespace skiffen
