// A driver for the fuzz targets in the ordinary build, where libFuzzer is not linked: it feeds
// a target the files named on its command line (a dictionary in libFuzzer's format, inputs
// kept from fuzz runs), then a fixed number of pseudo-random inputs made of random bytes and
// of dictionary words, from a fixed seed so that a failing run repeats. It finds no new paths
// the way the instrumented build does (tests/fuzz/run.sh); it keeps every target building and
// running on every CI run at the cost of a few seconds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kRandomInputs = 20000;
constexpr std::size_t kMaxLength = 4096;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted words of a libFuzzer dictionary (`name="word"` or `"word"` per line, `#` comments,
// escapes \\, \" and \xNN). Lines of another form are not words.
std::vector<std::string> dictionaryWords(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string word;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        word += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close && hexValue(line[i + 2]) >= 0 &&
                 hexValue(line[i + 3]) >= 0) {
        word += static_cast<char>(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
        i += 3;
      } else {
        word += line[++i];
      }
    }
    words.push_back(word);
  }
  return words;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::vector<std::string> inputs;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string path = argv[i];
      const std::string text = readFile(path);
      if (path.size() > 5 && path.compare(path.size() - 5, 5, ".dict") == 0) {
        const std::vector<std::string> more = dictionaryWords(text);
        words.insert(words.end(), more.begin(), more.end());
      } else {
        inputs.push_back(text);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  for (const std::string& input : inputs) run(input);

  std::mt19937 random(20261213);
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int n = 0; n < kRandomInputs; ++n) {
    std::string input;
    const std::size_t length = below(n % 16 == 0 ? kMaxLength : 256) + 1;
    while (input.size() < length) {
      // Mostly words when there are some, with random bytes between them.
      if (!words.empty() && below(3) != 0) {
        input += words[below(words.size())];
      } else {
        input += static_cast<char>(below(256));
      }
    }
    // Some inputs start from a kept one and change a few bytes of it.
    if (!inputs.empty() && n % 4 == 0) {
      input = inputs[below(inputs.size())];
      for (int k = 0; k < 4 && !input.empty(); ++k)
        input[below(input.size())] = static_cast<char>(below(256));
    }
    run(input);
  }
  std::cout << "ran " << inputs.size() << " kept and " << kRandomInputs << " random inputs ("
            << words.size() << " dictionary words)\n";
  return 0;
}
