#pragma once
// Benchmarks run in full by hand, and in a short form in the test command
// (TARNWICK_BENCH_SHORT=1), which only checks that each one runs to its end
// without an error: a few iterations at small sizes. Their figures then mean
// nothing.

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tarnwick {

inline constexpr const char* BENCH_SHORT_VARIABLE = "TARNWICK_BENCH_SHORT";

// Whether TARNWICK_BENCH_SHORT is set to anything but "" or "0".
inline bool bench_short() {
  const char* value = std::getenv(BENCH_SHORT_VARIABLE);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// `full` in a full run, `short_value` in a short one: an iteration count, a
// size, a number of frames.
template <class T>
T bench_pick(T full, T short_value) {
  return bench_short() ? short_value : full;
}

}  // namespace tarnwick
