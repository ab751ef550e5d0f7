// The shared test device and the CI rule of the GPU test support.

#include <gtest/gtest.h>

#include "tarnwick/base/fatal.h"
#include "tarnwick/webgpu/testing.h"

namespace {

using namespace tarnwick::webgpu;

using gpu_testing::ScopedEnv;

TEST(GpuTestSupport, OnlyCiEqualToTrueMeansCi) {
  struct Case {
    const char* value;
    bool ci;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"true", true}, Case{"1", false},
                        Case{"false", false}}) {
    ScopedEnv env("CI", c.value);
    EXPECT_EQ(gpu_testing::in_ci(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

TEST(GpuTestSupport, WindowedTestsNeedADisplay) {
  {
    ScopedEnv env("DISPLAY", nullptr);
    EXPECT_NE(gpu_testing::missing_display(), "");
  }
  {
    ScopedEnv env("DISPLAY", "");
    EXPECT_NE(gpu_testing::missing_display(), "");
  }
  {
    ScopedEnv env("DISPLAY", ":7");
    EXPECT_EQ(gpu_testing::missing_display(), "");
  }
}

TEST(GpuTestSupport, OneDeviceServesTheWholeProgram) {
  TARNWICK_REQUIRE_GPU(gpu);
  auto again = gpu_testing::shared_gpu();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, &gpu);
  EXPECT_EQ((*again)->device, gpu.device);
}

TEST(GpuTestSupport, ConfiguringAfterFirstUseIsABrokenRule) {
  // Opening counts as use whether or not an adapter was found.
  (void)gpu_testing::shared_gpu();
  EXPECT_THROW(gpu_testing::configure(gpu_testing::default_options()), tarnwick::FatalError);
}

}  // namespace
