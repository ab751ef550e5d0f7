#include "tarnwick/base/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnwick {
namespace {

TEST(SaturatingCast, NanIsZeroAndRangesClamp) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturating_cast<int32_t>(std::nanf("")), 0);
  EXPECT_EQ(saturating_cast<int32_t>(inf), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-inf), INT32_MIN);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0f), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(-1.0f), 0);
  EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0), UINT32_MAX);
  EXPECT_EQ(saturating_cast<int64_t>(1e30), INT64_MAX);
  EXPECT_EQ(saturating_cast<uint64_t>(1e30f), UINT64_MAX);
}

TEST(SaturatingCast, InRangeTruncatesTowardZero) {
  EXPECT_EQ(saturating_cast<int32_t>(2.9f), 2);
  EXPECT_EQ(saturating_cast<int32_t>(-2.9f), -2);
  EXPECT_EQ(saturating_cast<uint16_t>(65535.0), 65535);
}

}  // namespace
}  // namespace tarnwick
