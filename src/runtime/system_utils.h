// Placeholder: filled in by its owner.
#pragma once

namespace core {

class SystemUtils {
public:
  SystemUtils() = delete;
};

}  // namespace core
