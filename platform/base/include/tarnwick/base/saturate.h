#pragma once
// Float-to-integer conversions that never invoke undefined behaviour: NaN
// gives 0 and values beyond the type's range give its nearest limit.

#include <cmath>
#include <concepts>
#include <limits>

namespace tarnwick {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  if (std::isnan(value)) return 0;
  // Compare in long double so the limits are exact for every 64-bit type.
  const long double v = static_cast<long double>(value);
  constexpr long double lo = static_cast<long double>(std::numeric_limits<I>::min());
  constexpr long double hi = static_cast<long double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace tarnwick
