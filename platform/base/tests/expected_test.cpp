#include "tarnwick/base/expected.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

Expected<int> half(int x) {
  if (x % 2 != 0) return unexpected(std::string("an odd number can't be halved, not ") + std::to_string(x));
  return x / 2;
}

TEST(Expected, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "an odd number can't be halved, not 3");
}

TEST(Expected, TakingTheWrongSideIsFatal) {
  EXPECT_THROW(half(3).value(), FatalError);
  EXPECT_THROW(half(2).error(), FatalError);
  Expected<void> fine;
  EXPECT_NO_THROW(fine.value());
  Expected<void> failed = unexpected(std::string("no"));
  EXPECT_THROW(failed.value(), FatalError);
}

}  // namespace
}  // namespace tarnwick
