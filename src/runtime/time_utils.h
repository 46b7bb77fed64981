// Placeholder: filled in by its owner.
#pragma once

namespace core {

class TimeUtils {
public:
  TimeUtils() = delete;
};

}  // namespace core
