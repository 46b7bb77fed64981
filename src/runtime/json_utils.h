// Placeholder: filled in by its owner.
#pragma once

namespace core {

class JsonUtils {
public:
  JsonUtils() = delete;
};

}  // namespace core
