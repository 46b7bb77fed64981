// Placeholder: filled in by its owner.
#pragma once

namespace core {

class AddressUtils {
public:
  AddressUtils() = delete;
};

}  // namespace core
