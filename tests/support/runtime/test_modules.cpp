/*
 * Helpers for tests that run a kernel with recording modules in it. KernelHarness starts
 * RecordingModules, which copy each message they process into seen_ and then handle it through the
 * Setup callbacks or a default; tests wait on the same condition variable for what they expect.
 * CallLog gathers terminate and cleanup calls across modules in one list. LogCapture redirects
 * spdlog's default logger into memory, TempWorkDir moves the process into a fresh directory, and
 * flushThrough uses a marker message to wait for earlier traffic.
 */
#include "support/runtime/test_modules.h"

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace orvane::test {

using std::chrono::milliseconds;

// Shared by the whole process, so entries from an earlier test remain until clear is called.
CallLog& CallLog::instance() {
  static CallLog log;
  return log;
}

void CallLog::add(const std::string& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(entry);
}

std::vector<std::string> CallLog::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

RecordingModule::RecordingModule(core::CfxHandle* handle, Setup setup)
    : ControllerModule(handle, setup.type), setup_(std::move(setup)) {}

RecordingModule::~RecordingModule() = default;

void RecordingModule::initialize() {
  if (setup_.onInitialize) setup_.onInitialize(*this);
}

void RecordingModule::record(const core::CBTPtr& cbt) {
  // One counter for all modules, so order compares messages across modules and not just within
  // one.
  static std::atomic<std::uint64_t> nextOrder{1};
  // The fields are copied out because the handlers that run next may change, pass on or free the
  // message.
  Seen s;
  s.order = nextOrder++;
  s.tag = cbt->getTag();
  s.action = cbt->getRequest().getAction();
  s.isResponse = cbt->getOpType() == core::CBT::RESPONSE;
  s.status = cbt->hasResponse() && cbt->getResponse()->getStatus();
  s.initiator = cbt->getInitiator();
  s.recipient = cbt->getRecipient();
  s.params = cbt->getRequest().getParams();
  if (cbt->hasResponse()) s.data = cbt->getResponse()->getData();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
  }
  cv_.notify_all();
}

// Waits at the gate, records, then handles. The record comes first, so a test woken by it may run
// before the callback has finished and cannot take the callback's effects for granted.
void RecordingModule::processCBT(core::CBTPtr& cbt) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (gateClosed_) {
      blockedAtGate_ = true;
      cv_.notify_all();
      // Lets go after 10 seconds even if the gate is still closed, so a test that never opens it
      // does not hang the thread; the message is then handled as usual.
      cv_.wait_for(lock, milliseconds(10000), [this] { return !gateClosed_; });
      blockedAtGate_ = false;
    }
  }
  record(cbt);
  if (cbt->getOpType() == core::CBT::RESPONSE) {
    if (setup_.onResponse) {
      setup_.onResponse(*this, cbt);
    } else {
      freeCBT(cbt);
    }
  } else if (setup_.onRequest) {
    setup_.onRequest(*this, cbt);
  } else {
    cbt->setResponse(cbt->getRequest().getParams(), true);
    completeCBT(cbt);
  }
}

void RecordingModule::timerMethod() {
  ++timerCalls_;
  if (setup_.onTimer) setup_.onTimer(*this);
}

void RecordingModule::terminate() {
  ++counters_->terminate;
  CallLog::instance().add(core::moduleTypeName(getModuleType()) + ".terminate");
}

void RecordingModule::cleanup() {
  ++counters_->cleanup;
  CallLog::instance().add(core::moduleTypeName(getModuleType()) + ".cleanup");
}

std::vector<Seen> RecordingModule::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// pred runs with mutex_ held, so it must not call seen or another method that locks it. It is
// tried before waiting, so what already happened counts.
bool RecordingModule::waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred,
                                milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

bool RecordingModule::waitForCount(std::size_t count, milliseconds timeout) {
  return waitUntil([count](const std::vector<Seen>& s) { return s.size() >= count; }, timeout);
}

std::vector<Seen> RecordingModule::seenWithAction(int action) {
  std::vector<Seen> out;
  for (const auto& s : seen()) {
    if (s.action == action) out.push_back(s);
  }
  return out;
}

void RecordingModule::closeGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = true;
}

void RecordingModule::openGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gateClosed_ = false;
  }
  cv_.notify_all();
}

bool RecordingModule::waitUntilBlocked(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return blockedAtGate_; });
}

KernelHarness::KernelHarness(int tickUnitMs)
    : kernel_(std::make_unique<core::FxLib>(core::CfxHandle::Options{tickUnitMs})) {}

KernelHarness::~KernelHarness() = default;

RecordingModule* KernelHarness::start(RecordingModule::Setup setup) {
  // The factory gives the unique_ptr to the kernel and keeps a raw pointer, so the caller gets a
  // module it does not own.
  RecordingModule* module = nullptr;
  kernel_->startModule([&](core::CfxHandle* handle) {
    auto built = std::make_unique<RecordingModule>(handle, setup);
    module = built.get();
    return built;
  });
  return module;
}

RecordingModule* KernelHarness::start(int type) {
  RecordingModule::Setup setup;
  setup.type = type;
  return start(std::move(setup));
}

void KernelHarness::shutdown() { kernel_->shutdown(); }

// Leaves kernel_ null, so start and shutdown must not be called afterwards.
void KernelHarness::destroy() { kernel_.reset(); }

// Keeps each message's text and level at the same index of two vectors. base_sink locks mutex_
// before calling sink_it_, so that method takes no lock; lines and reset are called from outside
// and take it themselves.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines(spdlog::level::level_enum atLeast = spdlog::level::trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (levels_[i] >= atLeast) out.push_back(lines_[i]);
    }
    return out;
  }
  // Starts a capture afresh, and ends it: lines that come between two captures are dropped.
  void open() { reset(true); }
  void close() { reset(false); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!open_) return;
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    levels_.push_back(msg.level);
  }
  void flush_() override {}

 private:
  void reset(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    lines_.clear();
    levels_.clear();
  }

  std::vector<std::string> lines_;
  std::vector<spdlog::level::level_enum> levels_;
  bool open_ = false;
};

namespace {

// The one capturing logger of the process. Modules log through spdlog's default logger as
// spdlog hands it out, a plain pointer read without a lock, and a capture makes this logger the
// default while module threads run: so it is made before main, before any thread, and never
// destroyed (a thread may still write through it after its capture ended).
struct CaptureLogger {
  std::shared_ptr<LogCapture::Sink> sink = std::make_shared<LogCapture::Sink>();
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto made = std::make_shared<spdlog::logger>("capture", sink);
    made->set_level(spdlog::level::trace);
    return made;
  }();
};
const CaptureLogger* const kCaptureLogger = new CaptureLogger();

}  // namespace

// All captures share one sink, so they must not overlap: a second open clears the first one's
// lines, and its close ends both. The sink opens before the logger becomes the default, or the
// first lines could be dropped.
LogCapture::LogCapture()
    : sink_(kCaptureLogger->sink),
      logger_(kCaptureLogger->logger),
      previous_(spdlog::default_logger()) {
  sink_->open();
  spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
  sink_->close();
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

std::size_t LogCapture::count(const std::string& text) const {
  return countAtOrAbove(spdlog::level::trace, text);
}

std::size_t LogCapture::countAtOrAbove(spdlog::level::level_enum level,
                                       const std::string& text) const {
  const auto all = sink_->lines(level);
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

TempWorkDir::TempWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempWorkDir::~TempWorkDir() {
  std::error_code ec;
  // Steps out of the directory before deleting it. The error_code forms keep a file system error
  // from throwing out of the destructor.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

// Asks via for an answer, waits for it, then sends target a marker and waits until it is recorded.
// If messages are handled in the order sent, whatever via sent target before answering has been
// recorded by then. timeout applies to each wait, so the call can take twice as long.
bool flushThrough(RecordingModule& from, int via, int viaAction, RecordingModule& target,
                  milliseconds timeout) {
  const auto seenTag = [](std::uint64_t tag, bool response) {
    return [tag, response](const std::vector<Seen>& seen) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const Seen& s) { return s.tag == tag && s.isResponse == response; });
    };
  };
  const auto asked = from.sendCBT(via, viaAction, Json::Value(Json::objectValue));
  if (!from.waitUntil(seenTag(asked->getTag(), true), timeout)) return false;
  const auto marker =
      from.sendCBT(target.getModuleType(), kFlushAction, Json::Value(Json::objectValue));
  return target.waitUntil(seenTag(marker->getTag(), false), timeout);
}

}  // namespace orvane::test
