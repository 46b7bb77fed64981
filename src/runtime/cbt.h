// core::CBT: the task record that modules exchange through the kernel — a request from one
// module to another, its answer, and the bookkeeping (tag, parent, time stamps) around it.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/enums.h"

namespace core {

class CBT;
using CBTPtr = std::shared_ptr<CBT>;

// Text of a module type for logs and dumps: its reflected name, or its number when it has none.
std::string moduleTypeName(int moduleType);

class CBT {
 public:
  enum OpType : std::int32_t { REQUEST = 0, RESPONSE = 1 };

  // What is asked: from initiator to recipient, the action and its parameters.
  class Request {
   public:
    Request(ModuleType initiator, ModuleType recipient, std::int32_t action, Json::Value params)
        : initiator(initiator), recipient(recipient), action(action), params(std::move(params)) {}

    std::int32_t getAction() const { return action; }
    ModuleType getInitiator() const { return initiator; }
    ModuleType getRecipient() const { return recipient; }
    Json::Value& getParams() { return params; }
    const Json::Value& getParams() const { return params; }
    void setParam(const std::string& key, const Json::Value& value) { params[key] = value; }
    // The log request's text: the "DATA_TAG" text, else "key:value, " for every member.
    std::string toLogString() const;

    ModuleType initiator;
    ModuleType recipient;
    std::int32_t action;
    Json::Value params;
  };

  // The answer: status, the answering module (initiator) and the asking one (recipient).
  class Response {
   public:
    Response(bool status, ModuleType initiator, ModuleType recipient, Json::Value data)
        : status(status), initiator(initiator), recipient(recipient), data(std::move(data)) {}

    bool getStatus() const { return status; }
    ModuleType getInitiator() const { return initiator; }
    ModuleType getRecipient() const { return recipient; }
    const Json::Value& getData() const { return data; }
    // The data as text: the "DATA_TAG" text, "" for empty data, else styled JSON.
    std::string getDataString() const;
    // The data for logs: masked JSON, or the text unless it carries a bearer token.
    std::string toLogString() const;

    bool status;
    ModuleType initiator;
    ModuleType recipient;
    Json::Value data;
  };

  // Process-wide source of tags; starts at the system-clock ticks of process start.
  static std::atomic<std::uint64_t> tagCounter;

  // While a kernel shuts down, CBTs that end unanswered (still queued, or waiting for an
  // answer that will not come) are expected: they are logged at debug level, not as errors.
  // Counted, for kernels that stop at the same time.
  static void beginOrderlyStop();
  static void endOrderlyStop();
  static bool inOrderlyStop();

  // Wall-clock time in 100-nanosecond units since 1970-01-01 UTC.
  static std::int64_t systemTicks();
  // The JSON form of a plain text: {"DATA_TAG": text}, or null for the empty text.
  static Json::Value textValue(const std::string& text);

  CBT(ModuleType initiator, ModuleType recipient, std::int32_t action, const Json::Value& params);
  CBT(ModuleType initiator, ModuleType recipient, std::int32_t action, const std::string& text);
  CBT(ModuleType initiator, ModuleType recipient, std::int32_t action, const char* text)
      : CBT(initiator, recipient, action, std::string(text)) {}
  ~CBT();

  CBT(const CBT&) = delete;
  CBT& operator=(const CBT&) = delete;

  Request& getRequest() { return *request_; }
  const Request& getRequest() const { return *request_; }
  ModuleType getInitiator() const { return request_->initiator; }
  ModuleType getRecipient() const { return request_->recipient; }
  void setRequest(ModuleType initiator, ModuleType recipient, std::int32_t action,
                  const Json::Value& params);

  // The data is taken as given: pass an rvalue (std::move) to hand a large tree over uncopied.
  void setResponse(Json::Value data, bool status);
  void setResponse(const std::string& text, bool status);
  void setResponse(const char* text, bool status) { setResponse(std::string(text), status); }
  void setResponse(bool status);
  void setResponse(const Response& other);
  void mergeResponseData(const Json::Value& data);

  bool hasResponse() const { return response_ != nullptr; }
  const Response* getResponse() const { return response_.get(); }
  ModuleType getResponseRecipient() const;
  OpType getOpType() const { return opType_; }
  bool isCompleted() const { return completed_; }
  std::uint32_t getChildCount() const { return childCount_.load(); }
  std::uint64_t getTag() const { return tag_; }
  const CBTPtr& getParent() const { return parent_; }

  void setParent(const CBTPtr& parent);
  void unlinkParent();

  void markSent() { sendTime_ = systemTicks(); }
  void markCompleted();
  void markFreed() { freeTime_ = systemTicks(); }
  std::int64_t getCreateTime() const { return createTime_; }
  std::int64_t getSendTime() const { return sendTime_; }
  std::int64_t getCompleteTime() const { return completeTime_; }
  std::int64_t getFreeTime() const { return freeTime_; }

  // The dump every log line, error event and exception report about a CBT uses.
  std::string toString() const;

 private:
  // A CBT is used by one thread at a time, its holder: a worker of the module that made it
  // until it is sent, then one of the recipient's until it is answered, then one of the
  // initiator's. The kernel's queues hand it over under their locks, which orders each
  // holder's writes before the next one's reads: completed_, response_, the request and the
  // times follow this rule and need no lock of their own. parent_ belongs to the module that
  // made the child, which also holds the parent: set before the child is sent, cleared by that
  // module when the answer comes back or the parent completes (completeCBT and freeCBT do it
  // under the handle's maps mutex). childCount_ changes as children are made and freed.
  std::uint64_t tag_;
  CBTPtr parent_;
  std::atomic<std::uint32_t> childCount_{0};
  bool completed_ = false;
  OpType opType_ = REQUEST;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Response> response_;
  std::int64_t createTime_;
  std::int64_t sendTime_ = 0;
  std::int64_t completeTime_ = 0;
  std::int64_t freeTime_ = 0;
};

std::ostream& operator<<(std::ostream& out, const CBT& cbt);

}  // namespace core
