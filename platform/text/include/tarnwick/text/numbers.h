#pragma once
// The number readers of the command line and the automation files, with the
// messages the program shows after an option's name.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/base/expected.h"

namespace tarnwick::text::numbers {

inline constexpr std::string_view TOO_LARGE = "number too large to fit in target type";

// An optional sign, digits with an optional point, an optional exponent, or
// the words for infinity and not-a-number; too large a value is infinite.
Expected<float, std::string> parse_f32(std::string_view text);
// Decimal digits with an optional leading "+".
Expected<std::uint32_t, std::string> parse_u32(std::string_view text);
Expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace tarnwick::text::numbers
