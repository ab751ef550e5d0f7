#pragma once
// Residencies made in code for the streaming tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render::streaming::testing {

// Each page's dependencies, by page.
using Lists = std::vector<std::vector<std::uint32_t>>;

// A residency the test expects to be accepted: a refusal fails the test.
inline Residency make(const Lists& deps, std::uint32_t pinned, std::vector<std::uint8_t> homes,
                      std::vector<std::uint32_t> capacities) {
  auto r = Residency::create(deps, pinned, homes, capacities);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(*r);
}

}  // namespace tarnwick::render::streaming::testing
