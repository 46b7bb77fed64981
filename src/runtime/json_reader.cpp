#include "runtime/json_reader.h"

#include <exception>
#include <memory>

namespace core {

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

}  // namespace core
