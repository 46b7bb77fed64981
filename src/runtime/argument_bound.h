// The bound on the length of one command-line argument of orvane-service and orvane-cli,
// checked before the option parser reads the arguments, and of the value of each of their
// environment variables, checked before any is read. Header only: orvane-cli uses it
// without linking the service's runtime.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace core {

// Many times longer than any value either program takes (a login key, a URL for --curl, a
// controller's address): a longer argument is a mistake, such as a file pasted in place of a
// key, and is refused with its length instead of being read.
inline constexpr std::size_t kMaxArgumentBytes = 4096;

namespace argument_bound_detail {

inline bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The option an argument is ("--curl", "-c") or gives a value to ("--status" of
// "--status=x"); empty for anything else, an option name too long to be one included.
inline std::string optionOf(const char* argument) {
  constexpr std::size_t kLongestName = 64;
  if (argument[0] != '-') return "";
  const std::size_t dashes = argument[1] == '-' ? 2 : 1;
  std::size_t end = dashes;
  while (end - dashes <= kLongestName && isNameCharacter(argument[end])) ++end;
  if (end == dashes || end - dashes > kLongestName) return "";
  if (argument[end] == '\0' || (dashes == 2 && argument[end] == '=')) {
    return std::string(argument, end);
  }
  return "";
}

}  // namespace argument_bound_detail

// Empty when every argument of argv (the program's name aside) has at most kMaxArgumentBytes;
// otherwise the error for the first longer one. The error names the argument by its place,
// its option ("--status=...", or "the value of --curl" for a word after one of
// nextWordOptions) and its length; of its text at most the first few letters and digits of an
// option name, never the rest.
inline std::string overlongArgument(int argc, const char* const* argv,
                                    const std::vector<std::string>& nextWordOptions) {
  using argument_bound_detail::isNameCharacter;
  using argument_bound_detail::optionOf;
  for (int index = 1; index < argc; ++index) {
    const std::size_t length = std::strlen(argv[index]);
    if (length <= kMaxArgumentBytes) continue;
    std::string what;
    const std::string option = optionOf(argv[index]);
    const std::string before = index > 1 ? optionOf(argv[index - 1]) : "";
    if (!option.empty() && option.size() < length) {
      what = " (" + option + "=...)";
    } else if (argv[index][0] == '-') {
      constexpr std::size_t kShown = 16;
      std::string start = "-";
      for (std::size_t at = 1; at < 2 + kShown && isNameCharacter(argv[index][at]); ++at) {
        start += argv[index][at];
      }
      what = " (" + start + "...)";
    } else if (!before.empty() && std::strlen(argv[index - 1]) == before.size()) {
      for (const std::string& name : nextWordOptions) {
        if (name == before) what = " (the value of " + before + ")";
      }
    }
    return "argument " + std::to_string(index) + what + " is " + std::to_string(length) +
           " bytes long: an argument may have at most " + std::to_string(kMaxArgumentBytes) +
           " bytes";
  }
  return "";
}

// Empty when every variable of env (a list "NAME=value" ended by a null entry) whose name starts
// with prefix has a value of at most kMaxArgumentBytes; otherwise the error for the first longer
// one, with its name (when that is a plain name of letters, digits and '_') and its length.
inline std::string overlongVariable(const char* const* env, const char* prefix) {
  using argument_bound_detail::isNameCharacter;
  constexpr std::size_t kLongestName = 64;
  const std::size_t prefixLength = std::strlen(prefix);
  for (; env != nullptr && *env != nullptr; ++env) {
    const char* entry = *env;
    if (std::strncmp(entry, prefix, prefixLength) != 0) continue;
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr) continue;
    const std::size_t length = std::strlen(equals + 1);
    if (length <= kMaxArgumentBytes) continue;
    const std::size_t nameLength = static_cast<std::size_t>(equals - entry);
    bool plain = nameLength <= kLongestName;
    for (const char* at = entry; plain && at < equals; ++at) {
      plain = isNameCharacter(*at) && *at != '-';
    }
    const std::string name = plain ? std::string(entry, nameLength)
                                   : "a variable whose name starts with " + std::string(prefix);
    return "the environment variable " + name + " is " + std::to_string(length) +
           " bytes long: a variable may have at most " + std::to_string(kMaxArgumentBytes) +
           " bytes";
  }
  return "";
}

}  // namespace core
