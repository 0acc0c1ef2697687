// A function run when the scope ends, however it ends: the release of a slot, a flag or waiting callers.
#pragma once

#include <utility>

namespace app {

template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace app
