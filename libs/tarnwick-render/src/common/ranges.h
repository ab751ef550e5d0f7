#pragma once
// The range check of the collectors: [first, end) must lie in a table of
// `size`, else a broken internal rule.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/base/fatal.h"

namespace tarnwick::render {

inline void check_range(std::uint32_t first, std::uint32_t end, std::size_t size, std::string_view what) {
  if (first > end || end > size) fatal("{} range {}..{} outside 0..{}", what, first, end, size);
}

}  // namespace tarnwick::render
