#include "runtime/json_reader.h"

#include <cstring>
#include <exception>
#include <memory>

namespace core {

namespace {

bool isSeparator(char c) {
  return c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position of the quote that ends the string starting at `start` (size when none does).
// Strings may be long (a push's certificate): the quotes are found with memchr, and one is
// the end unless an odd run of backslashes escapes it.
std::size_t stringEnd(std::string_view text, std::size_t start) {
  const char* const data = text.data();
  std::size_t at = start;
  while (at < text.size()) {
    const void* found = std::memchr(data + at, '"', text.size() - at);
    if (found == nullptr) return text.size();
    const std::size_t quote = static_cast<const char*>(found) - data;
    std::size_t backslashes = 0;
    while (quote - backslashes > start && data[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return text.size();
}

}  // namespace

bool withinJsonBounds(std::string_view text, const JsonBounds& bounds, std::string& error) {
  std::size_t nodes = 0;
  unsigned depth = 0;
  bool inLiteral = false;  // inside a number, true, false or null already counted
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      i = stringEnd(text, start);
      const std::size_t length = (i < size ? i : size) - start;
      if (length > bounds.maxStringBytes) {
        error = "a JSON string of more than " + std::to_string(bounds.maxStringBytes) + " bytes";
        return false;
      }
      ++i;
      ++nodes;
      inLiteral = false;
    } else if (c == '{' || c == '[') {
      ++i;
      ++nodes;
      inLiteral = false;
      if (++depth > bounds.maxDepth) {
        error = "JSON nested deeper than " + std::to_string(bounds.maxDepth) + " levels";
        return false;
      }
    } else if (c == '}' || c == ']') {
      ++i;
      if (depth > 0) --depth;
      inLiteral = false;
    } else if (isSeparator(c)) {
      ++i;
      inLiteral = false;
    } else {
      ++i;
      if (!inLiteral) ++nodes;
      inLiteral = true;
    }
    if (nodes > bounds.maxNodes) {
      error = "JSON of more than " + std::to_string(bounds.maxNodes) + " values";
      return false;
    }
  }
  return true;
}

bool readJson(const std::string& text, Json::Value& value, std::string& error) {
  if (text.empty()) return false;
  try {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kMaxJsonDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &error);
  } catch (const Json::Exception& e) {
    // The depth bound ends the reader with an exception, not with a false.
    error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels or unreadable (" +
            e.what() + ")";
  } catch (const std::exception& e) {
    error = std::string("JSON not read: ") + e.what();
  }
  return false;
}

bool readJson(const std::string& text, Json::Value& value, std::string& error,
              const JsonBounds& bounds) {
  if (text.empty()) return false;
  if (!withinJsonBounds(text, bounds, error)) return false;
  return readJson(text, value, error);
}

}  // namespace core
