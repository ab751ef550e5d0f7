#pragma once
// Limits on waits for the clock (a GPU that does not answer, a window that
// does not appear) are sized for a normal build. A run that makes everything
// several times slower, such as the sanitized tests, stretches them by its
// factor in TARNWICK_TIMEOUT_SCALE; with it unset nothing changes.

#include <chrono>

namespace tarnwick {

inline constexpr const char* TIMEOUT_SCALE_VARIABLE = "TARNWICK_TIMEOUT_SCALE";

// The whole number from 1 to 100 that TARNWICK_TIMEOUT_SCALE holds; 1 when
// it is unset or holds anything else.
int timeout_scale();

// A limit on a wait, stretched by timeout_scale().
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled_timeout(std::chrono::duration<Rep, Period> limit) {
  return limit * timeout_scale();
}

}  // namespace tarnwick
