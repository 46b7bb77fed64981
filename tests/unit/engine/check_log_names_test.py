#!/usr/bin/env python3
"""scripts/check-log-names.py: it finds the function around each engine log call in the forms the
engine's sources use, and it fails on a call whose written name is not that function's."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                      "check-log-names.py")
_spec = importlib.util.spec_from_file_location("check_log_names", SCRIPT)
check_log_names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_log_names)

# Each call's written name is the one the check must work out for it.
SAMPLE = r'''
#include "engine/engine_log.h"
#define BLOCK_OPEN(x) \
  { x
namespace skiffen {
namespace {
void Helper(std::function<void(int)> done) { SKIFFEN_LOG(l, "skiffen::Helper", "x"); }
struct Local {
  void Inline() const { SKIFFEN_LOG(l, "skiffen::Local::Inline", "x"); }
};
}  // namespace

class ABSL_LOCKABLE Tunnel final : public Base<int> {
 public:
  Tunnel() : a_{1}, b_(2), c_{[] { return 3; }()}, d_(Make<int>{}) {
    SKIFFEN_LOG(l, "skiffen::Tunnel::Tunnel", "x");
  }
  ~Tunnel() { SKIFFEN_LOG(l, "skiffen::Tunnel::~Tunnel", "x"); }
  bool operator==(const Tunnel&) const { SKIFFEN_LOG(l, "skiffen::Tunnel::operator==", "x"); }
  bool operator<(const Tunnel&) const { SKIFFEN_LOG(l, "skiffen::Tunnel::operator<", "x"); }
  void operator()(int n) { SKIFFEN_LOG(l, "skiffen::Tunnel::operator ()", "{}", n); }
  explicit operator bool() const { SKIFFEN_LOG(l, "skiffen::Tunnel::operator bool", "x"); }
  friend bool Same(const Tunnel& a, const Tunnel& b) { SKIFFEN_LOG(l, "skiffen::Same", "x"); }
  int table_[2] = {1, 2};
  std::function<void()> hook{};

 private:
  struct Inner;
};

struct Tunnel::Inner : Base<char> {
  void Run() override { SKIFFEN_LOG(l, "skiffen::Tunnel::Inner::Run", "x"); }
};

namespace os {
void TapDev::Open(const Options& options = {}, int flags = 0) noexcept {
  // SKIFFEN_LOG(l, "in a comment", "x") {
  const char* text = "SKIFFEN_LOG(l, \"in a string\", \"x\") {";
  const char brace = '{';
  auto later = [this](int n) {
    if (n > 0) {
      SKIFFEN_LOG(l, "skiffen::os::TapDev::Open", "{}", R"raw(}{)raw");
    }
  };
  struct Step { int n; } step{1};
  SKIFFEN_LOG(l, "skiffen::os::TapDev::Open", "x");
}
}  // namespace os

template <typename T>
T Pool<T>::Take() {
  SKIFFEN_LOG(l, "skiffen::Pool::Take", "x");
}

template <>
void Dump<Frame>(const Frame& frame) {
  SKIFFEN_LOG(l, "skiffen::Dump", "x");
}
}  // namespace skiffen

extern "C" {
void skiffen_entry(int n) { SKIFFEN_LOG(l, "skiffen_entry", "x"); }
}

namespace skiffendtls::detail {
std::vector<std::pair<int, int>> Pairs(std::function<void(int)> f) -> decltype(f(1)) {
  SKIFFEN_LOG(
      l, "skiffendtls::detail::Pairs",
      "x");
}
}  // namespace skiffendtls::detail
'''


def sites(text):
    return check_log_names.call_sites(text)


class CheckLogNamesTest(unittest.TestCase):
    def test_each_call_is_found_with_its_function(self):
        found = sites(SAMPLE)
        self.assertEqual([expected for _, _, expected in found],
                         [written for _, written, _ in found])
        self.assertEqual(check_log_names.check_text("sample.cpp", SAMPLE), ([], len(found)))
        # Calls in comments and literals are not calls.
        self.assertNotIn("in a comment", [written for _, written, _ in found])
        self.assertNotIn("in a string", [written for _, written, _ in found])
        self.assertIn("skiffendtls::detail::Pairs", [written for _, written, _ in found])

    def test_a_wrong_name_fails_at_its_line(self):
        lines = SAMPLE.split("\n")
        for line, written, expected in sites(SAMPLE):
            # Its class or namespace alone, another function's name, one outer scope more.
            for wrong in (written.rsplit("::", 1)[0] if "::" in written else written + "X",
                          "skiffen::Other::Name", "Outer::" + written):
                with self.subTest(name=written, wrong=wrong):
                    # The call's name, on its first line or the next.
                    before = "\n".join(lines[:line - 1]) + "\n"
                    after = SAMPLE[len(before):].replace(f'"{written}"', f'"{wrong}"', 1)
                    faults, _ = check_log_names.check_text("sample.cpp", before + after)
                    self.assertEqual(
                        faults,
                        [f'sample.cpp:{line}: written "{wrong}", the function is "{expected}"'])

    def test_calls_it_cannot_check_fail(self):
        cases = [
            ("outside a function",
             'namespace skiffen {\nauto kHook = [] {\n  SKIFFEN_LOG(l, "skiffen::kHook", "x");\n};'
             '\n}',
             ['x.cpp:3: log call outside a function']),
            ("name not a literal",
             'namespace skiffen {\nvoid F(const char* name) {\n  SKIFFEN_LOG(l, name, "x");\n}'
             '\n}',
             ['x.cpp:3: the name is not a string literal (the function is "skiffen::F")']),
            ("format text only",
             'void F() {\n  SKIFFEN_LOG(l, "F {}");\n}',
             ['x.cpp:2: the name is not a string literal (the function is "F")']),
        ]
        for label, text, faults in cases:
            with self.subTest(label):
                self.assertEqual(check_log_names.check_text("x.cpp", text)[0], faults)

    def test_the_script_exits_with_failure_and_names_the_files(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "tunnel.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write('namespace skiffen {\nvoid BasicTunnel::Shutdown() {\n'
                        '  SKIFFEN_LOG(l, "skiffen::BasicTunnel::Start", "x");\n}\n}\n')
            unreadable = os.path.join(folder, "unbalanced.cpp")
            with open(unreadable, "w", encoding="utf-8") as f:
                f.write('void F() {\n  SKIFFEN_LOG(l, "F", "x");\n}\n}\n')
            run = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True,
                                 text=True, check=False)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn(f'{path}:3: written "skiffen::BasicTunnel::Start", the function is '
                          '"skiffen::BasicTunnel::Shutdown"', run.stdout)
            self.assertIn(f"{unreadable}: cannot be read as C++: line 4: '}}' without '{{'",
                          run.stdout)


if __name__ == "__main__":
    unittest.main()
