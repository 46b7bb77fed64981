// core::Owned: a C library's object held by a std::unique_ptr that frees it with the library's
// own free function (SSL_free, g_object_unref, nl_socket_free, ...), so that no owner frees
// by hand and every path out of a scope lets go of it.
#pragma once

#include <memory>

namespace core {

// The deleter: calls `Free` on the object (what it returns, if anything, is dropped). It holds
// no state, so an Owned is the size of its pointer, and the call is a direct one.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// An object of type T freed by `Free`: e.g. core::Owned<SSL, SSL_free>.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace core
