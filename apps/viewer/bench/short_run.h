#pragma once
// The benchmarks' short form, for a smoke run that shows each still runs to
// its end: with TARNWICK_BENCH_SHORT set (to anything but "" or "0") the
// benchmarks whose full run is long run a few iterations at a small size.
// Their full run, and what it measures, is the same either way.

#include <cstdlib>
#include <string_view>

namespace tarnwick::viewer::bench {

inline bool short_run() {
  const char* set = std::getenv("TARNWICK_BENCH_SHORT");
  return set != nullptr && std::string_view(set) != "" && std::string_view(set) != "0";
}

// The full run's value, or the short form's.
template <class T>
T full_or_short(T full, T short_form) {
  return short_run() ? short_form : full;
}

}  // namespace tarnwick::viewer::bench
