// A driver for the fuzz targets in the ordinary build, where libFuzzer is not linked: it feeds
// a target the files named on its command line (a dictionary in libFuzzer's format, inputs
// kept from fuzz runs), then a fixed number of pseudo-random inputs made of random bytes and
// of dictionary words, from a fixed seed so that a failing run repeats. It finds no new paths
// the way the instrumented build does (tests/fuzz/run.sh); it keeps every target building and
// running on every CI run at the cost of a few seconds. A directory on the command line
// stands for every file in it (a seed corpus). It reports how many inputs passed the target's
// first parse (tests/fuzz/fuzz_progress.h) and fails when that share is below
// --min-parsed=<fraction> (default 0.01): a target whose inputs never get past its first check
// tests nothing behind it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_progress.h"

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

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files of a directory, in name order so that a run repeats.
std::vector<std::string> filesIn(const std::string& path) {
  std::vector<std::string> files;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot read " + path);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || isDirectory(path + "/" + name)) continue;
    files.push_back(path + "/" + name);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

std::size_t inputsRun = 0;
std::size_t inputsParsed = 0;

void run(const std::string& input) {
  const std::size_t before = fuzzprogress::parsedCount();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  ++inputsRun;
  if (fuzzprogress::parsedCount() != before) ++inputsParsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::vector<std::string> inputs;
  double minParsed = 0.01;
  const std::string minOption = "--min-parsed=";
  try {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (argument.compare(0, minOption.size(), minOption) == 0) {
        minParsed = std::stod(argument.substr(minOption.size()));
      } else if (isDirectory(argument)) {
        const std::vector<std::string> files = filesIn(argument);
        paths.insert(paths.end(), files.begin(), files.end());
      } else {
        paths.push_back(argument);
      }
    }
    for (const std::string& path : paths) {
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
  const std::size_t seedsParsed = inputsParsed;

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
      const std::size_t changes = 1 + below(4);
      for (std::size_t k = 0; k < changes && !input.empty(); ++k)
        input[below(input.size())] = static_cast<char>(below(256));
    }
    run(input);
  }
  const std::size_t seeds = inputs.size();
  const double share = inputsRun == 0 ? 0.0 : double(inputsParsed) / double(inputsRun);
  std::cout << "ran " << seeds << " kept and " << kRandomInputs << " random inputs ("
            << words.size() << " dictionary words); " << inputsParsed << " of " << inputsRun
            << " inputs (" << share * 100.0 << "%) passed the first parse, " << seedsParsed
            << " of the " << seeds << " kept ones\n";
  if (share < minParsed) {
    std::cerr << "too few inputs passed the first parse: " << share * 100.0 << "% < "
              << minParsed * 100.0 << "% (give the target seeds that it accepts)\n";
    return 1;
  }
  return 0;
}
