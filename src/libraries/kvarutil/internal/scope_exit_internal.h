// SPDX-License-Identifier: MIT
/// \file
/// Runs a function when a scope ends, normally or by an exception, so that state set up for a
/// callback is restored whatever the callback does. Not installed.
#ifndef KVARUTIL_SCOPE_EXIT_INTERNAL_H
#define KVARUTIL_SCOPE_EXIT_INTERNAL_H

#include <utility>

namespace kvarutil_internal {

template <class Function>
class ScopeExit {
 public:
  explicit ScopeExit(Function function) : function_(std::move(function)) {}
  ~ScopeExit() { function_(); }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;

 private:
  Function function_;
};

}  // namespace kvarutil_internal

#endif
