/*
 * Builds, answers, links and dumps the request records that modules pass to one another. A CBT
 * gets its tag and request when constructed, takes a response addressed back to the asker and is
 * then marked completed; a parent link raises the parent's child count until unlinkParent lowers
 * it. The destructor checks that this life cycle was finished and logs what was left open. Plain
 * text travels as a JSON object with a DATA_TAG member, which the text getters unwrap, and
 * toString masks the JSON it prints.
 */
#include "runtime/cbt.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

#include "runtime/core_utils.h"

namespace core {

namespace {

constexpr const char* kDataTag = "DATA_TAG";

// A "DATA_TAG" member that is present and not null.
bool hasDataTag(const Json::Value& value) {
  return value.isObject() && value.isMember(kDataTag) && !value[kDataTag].isNull();
}

// Null, [] and {} count as empty; an empty string, 0 and false do not.
bool isEmptyValue(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

std::atomic<int> orderlyStops{0};

// One error line says which request ended in a wrong state, and how, in words; the dumps go at
// debug. During an orderly stop requests left so are expected: the dumps alone, at debug.
void logComplaints(const CBT& cbt, const std::vector<std::pair<std::string, std::string>>& found) {
  if (found.empty()) return;
  if (!CBT::inOrderlyStop()) {
    std::string how;
    // Joins the short reasons, for example "never completed, with requests of its own still open".
    for (const auto& entry : found) how += (how.empty() ? "" : ", ") + entry.first;
    spdlog::error("request {} from {} to {} was dropped in a wrong state (an internal fault): {}",
                  cbt.getRequest().getAction(),
                  moduleTypeName(static_cast<int>(cbt.getRequest().getInitiator())),
                  moduleTypeName(static_cast<int>(cbt.getRequest().getRecipient())), how);
  }
  // Each dump on one line (it holds styled JSON): a reader scanning lines sees it whole.
  for (const auto& entry : found) {
    std::string text = entry.second;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, "core::CBT::~CBT"},
                                      spdlog::level::debug, "{}", text);
  }
}

}  // namespace

std::string moduleTypeName(int moduleType) {
  const char* name = ModuleType(static_cast<ModuleType::_enumerated>(moduleType))._to_string();
  return name ? std::string(name) : std::to_string(moduleType);
}

std::atomic<std::uint64_t> CBT::tagCounter{static_cast<std::uint64_t>(CBT::systemTicks())};

void CBT::beginOrderlyStop() { orderlyStops.fetch_add(1); }

void CBT::endOrderlyStop() { orderlyStops.fetch_sub(1); }

bool CBT::inOrderlyStop() { return orderlyStops.load() > 0; }

// A tick is 1/10,000,000 of a second, so one second adds 10,000,000 and a millisecond 10,000.
std::int64_t CBT::systemTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The empty text becomes null, which getDataString turns back into "", so the round trip keeps it.
Json::Value CBT::textValue(const std::string& text) {
  if (text.empty()) return Json::Value();
  Json::Value value(Json::objectValue);
  value[kDataTag] = text;
  return value;
}

std::string CBT::Request::toLogString() const {
  if (hasDataTag(params)) return params[kDataTag].asString();
  std::string out;
  if (!params.isObject()) return out;
  // {"id": 7, "on": true} gives "id:7, on:true, " with the trailing separator left in.
  for (const auto& key : params.getMemberNames()) {
    out += key + ":" + params[key].asString() + ", ";
  }
  return out;
}

// Returns the data unmasked, for callers that use the answer; toLogString is the form for logs.
std::string CBT::Response::getDataString() const {
  if (!data.isArray() && hasDataTag(data)) return data[kDataTag].asString();
  if (isEmptyValue(data)) return std::string();
  return CoreUtils::styledJson(data);
}

std::string CBT::Response::toLogString() const {
  if (data.isArray() || !hasDataTag(data)) {
    if (isEmptyValue(data)) return std::string();
    return CoreUtils::styledJson(CoreUtils::maskJson(data));
  }
  std::string text = data[kDataTag].asString();
  // One match blanks the whole text rather than cutting out a part, and toString prints the same
  // blank.
  if (text.find("Bearer") != std::string::npos) return std::string();
  // An engine's answer about a link carries its session descriptions as text.
  return CoreUtils::maskIcePasswords(text);
}

CBT::CBT(ModuleType initiator, ModuleType recipient, std::int32_t action, const Json::Value& params)
    : tag_(tagCounter.fetch_add(1)),
      request_(std::make_unique<Request>(initiator, recipient, action, params)),
      createTime_(systemTicks()) {}

CBT::CBT(ModuleType initiator, ModuleType recipient, std::int32_t action, const std::string& text)
    : CBT(initiator, recipient, action, textValue(text)) {}

// The three checks are independent, so one CBT can report several reasons. Destruction does not
// lower the parent's childCount_; unlinkParent has to be called before the last reference goes.
CBT::~CBT() {
  std::vector<std::pair<std::string, std::string>> found;
  if (!completed_) found.emplace_back("never completed", "CBT not complete " + toString());
  if (parent_) {
    found.emplace_back("still linked to the request it served",
                       "CBT " + toString() + " has parent " + parent_->toString());
  }
  if (childCount_.load() != 0) {
    found.emplace_back("with requests of its own still open", "CBT has children " + toString());
  }
  logComplaints(*this, found);
}

// Replaces the request but keeps tag, parent and times. References obtained earlier from
// getRequest() dangle afterwards.
void CBT::setRequest(ModuleType initiator, ModuleType recipient, std::int32_t action,
                     const Json::Value& params) {
  request_ = std::make_unique<Request>(initiator, recipient, action, params);
}

void CBT::setResponse(Json::Value data, bool status) {
  opType_ = RESPONSE;
  // The addresses are swapped: a request from A to B gets a response from B to A. A second call
  // replaces the first response.
  response_ =
      std::make_unique<Response>(status, request_->recipient, request_->initiator, std::move(data));
}

void CBT::setResponse(const std::string& text, bool status) {
  setResponse(textValue(text), status);
}

void CBT::setResponse(bool status) { setResponse(Json::Value(), status); }

// Takes over data and status alone; the addresses come from this CBT's own request, so an answer
// can be passed on from another CBT.
void CBT::setResponse(const Response& other) { setResponse(other.data, other.status); }

// Without a response yet, the data becomes a successful one; otherwise the status already set
// stays as it is.
void CBT::mergeResponseData(const Json::Value& data) {
  if (!response_) {
    setResponse(data, true);
    return;
  }
  response_->data = CoreUtils::mergeJson(response_->data, data);
}

ModuleType CBT::getResponseRecipient() const {
  return response_ ? response_->recipient : request_->initiator;
}

// A null parent unlinks. A CBT that already has a parent must be unlinked first, as assigning a
// new one does not lower the old one's count.
void CBT::setParent(const CBTPtr& parent) {
  if (parent) {
    parent_ = parent;
    parent->childCount_.fetch_add(1);
  } else {
    unlinkParent();
  }
}

void CBT::unlinkParent() {
  if (!parent_) return;
  // Lowered before the reset, which may release the last reference to the parent.
  parent_->childCount_.fetch_sub(1);
  parent_.reset();
}

void CBT::markCompleted() {
  completed_ = true;
  completeTime_ = systemTicks();
}

std::string CBT::toString() const {
  std::ostringstream out;
  // The parent is printed as a 16-digit address, zeros meaning none. Base and fill are put back
  // afterwards, or a child count of 12 would print as C.
  out << "CBT<tag=" << tag_ << ", parent=" << std::uppercase << std::hex << std::setw(16)
      << std::setfill('0') << reinterpret_cast<std::uintptr_t>(parent_.get()) << std::dec
      << std::nouppercase << std::setfill(' ') << ", child_count=" << childCount_.load()
      << ", completed=" << (completed_ ? 1 : 0)
      << ", op_type=" << (opType_ != REQUEST ? "RESPONSE" : "REQUEST")
      << ", request=Request<initiator=" << request_->initiator
      << ", recipient=" << request_->recipient << ", action=" << request_->action
      << ", params=" << CoreUtils::styledJson(CoreUtils::maskJson(request_->params))
      << ">, response=";
  if (response_) {
    out << "Response<status=" << (response_->status ? 1 : 0)
        << ", initiator=" << response_->initiator << ", recipient=" << response_->recipient
        << ", data=" << response_->toLogString() << ">";
  } else {
    out << "<>";
  }
  out << ">";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const CBT& cbt) { return out << cbt.toString(); }

}  // namespace core
