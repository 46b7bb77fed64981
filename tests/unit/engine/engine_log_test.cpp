// The function name that engine log lines carry: taken from the compiler's signature text, with
// the return type, parameters and anonymous namespaces left out.
#include "engine/engine_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/engine/recording_facade.h"

namespace {

std::string NameIn(const char* signature) {
  const std::size_t size = std::strlen(signature);
  std::string name(skiffen::log_name::Length(signature, size), '\0');
  skiffen::log_name::Copy(signature, size, name.data());
  return name;
}

struct SignatureCase {
  const char* label;
  const char* signature;  // as GCC or Clang writes __PRETTY_FUNCTION__
  const char* name;
};

class LogNameTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(LogNameTest, TheQualifiedNameIsCutOutOfTheSignature) {
  EXPECT_EQ(NameIn(GetParam().signature), GetParam().name) << GetParam().signature;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, LogNameTest,
    ::testing::Values(
        SignatureCase{"Member", "void skiffen::BasicTunnel::CreateVlink(const Json::Value&)",
                      "skiffen::BasicTunnel::CreateVlink"},
        SignatureCase{"Constructor", "skiffen::os::TapDevLinux::TapDevLinux(Settings)",
                      "skiffen::os::TapDevLinux::TapDevLinux"},
        SignatureCase{"Destructor", "skiffendtls::DTLSWrapper::~DTLSWrapper()",
                      "skiffendtls::DTLSWrapper::~DTLSWrapper"},
        SignatureCase{"PointerReturnGcc", "const char* skiffen::Name(int)", "skiffen::Name"},
        SignatureCase{"PointerReturnClang", "const char *skiffen::Name(int)", "skiffen::Name"},
        SignatureCase{"TemplateReturn",
                      "std::vector<std::pair<int, int> > skiffen::X::Vec(std::function<void(int)>)",
                      "skiffen::X::Vec"},
        SignatureCase{"CallOperator",
                      "void skiffen::ControlDispatch::operator()(const Json::Value&)",
                      "skiffen::ControlDispatch::operator()"},
        SignatureCase{"LessOperator", "bool skiffen::X::operator<(const skiffen::X&) const",
                      "skiffen::X::operator<"},
        SignatureCase{"ShiftOperator", "bool skiffen::X::operator<<(const skiffen::X&) const",
                      "skiffen::X::operator<<"},
        SignatureCase{"AnonymousGcc", "void skiffen::{anonymous}::Helper(int)", "skiffen::Helper"},
        SignatureCase{"AnonymousClang", "void skiffen::(anonymous namespace)::Q::m()",
                      "skiffen::Q::m"},
        SignatureCase{"LambdaGcc", "skiffen::X::Lam()::<lambda(int)>::<lambda()>",
                      "skiffen::X::Lam"},
        SignatureCase{"LambdaClang",
                      "auto skiffen::X::Lam()::(anonymous class)::operator()(int) const",
                      "skiffen::X::Lam"},
        SignatureCase{"FunctionTemplate",
                      "static T skiffen::X::Tpl(T) [with T = std::__cxx11::basic_string<char>]",
                      "skiffen::X::Tpl"},
        SignatureCase{"ClassTemplateClang", "void skiffen::TT<int>::m() [T = int]",
                      "skiffen::TT<int>::m"},
        // A form it does not know keeps the whole text rather than a wrong piece of it.
        SignatureCase{"FunctionPointerReturn", "static void (* skiffen::X::Fp(int))(int)",
                      "static void (* skiffen::X::Fp(int))(int)"}),
    [](const auto& info) { return std::string(info.param.label); });

struct Logger {
  void Member() { SKIFFEN_LOG(spdlog::level::info, "member {}", 1); }
  void FromLambda() {
    auto inner = [] { SKIFFEN_LOG(spdlog::level::warn, "lambda"); };
    inner();
  }
};

TEST(EngineLog, LinesCarryTheNameOfTheFunctionThatWritesThem) {
  skiffen::test::LogCapture log;
  Logger logger;
  logger.Member();
  logger.FromLambda();
  SKIFFEN_LOG_AS(spdlog::level::err, "skiffen::ControlDispatch::BlockLink", "as {}", "given");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.All();
  EXPECT_EQ(lines[0].function, "Logger::Member");
  EXPECT_EQ(lines[0].text, "member 1");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].function, "Logger::FromLambda");
  EXPECT_EQ(lines[2].function, "skiffen::ControlDispatch::BlockLink");
  EXPECT_EQ(lines[2].text, "as given");
}

}  // namespace
