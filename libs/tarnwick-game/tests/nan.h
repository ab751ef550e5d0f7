#pragma once
// The value the tests hand in where a reading or a place is no number.

#include <limits>

namespace tarnwick::game::testing {

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace tarnwick::game::testing
