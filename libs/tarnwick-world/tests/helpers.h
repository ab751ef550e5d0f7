#pragma once
// Small helpers shared by the world's tests.

#include <functional>
#include <string>

#include "tarnwick/base/fatal.h"

namespace tarnwick::world::testing {

// The text of the fatal error that `f` raises, or "" when it raises none.
inline std::string fatal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

inline constexpr double STEP = 1.0 / 60.0;

}  // namespace tarnwick::world::testing
