// Placeholder: filled in by its owner.
#pragma once

namespace core {

class NetworkListUtils {
public:
  NetworkListUtils() = delete;
};

}  // namespace core
