#pragma once
// The program's own GPU start-up, once for all the tests of the test
// program that draw, and the guard that skips a test without a GPU (and
// fails it under CI=true).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/gpu.h"

namespace tarnwick::viewer::testing_support {

inline const Expected<render::gpu::GpuContext, std::string>& started_gpu() {
  static const Expected<render::gpu::GpuContext, std::string> context = []() -> Expected<render::gpu::GpuContext, std::string> {
    setenv("LP_NUM_THREADS", "2", 0);
    auto instance = render::gpu::create_instance();
    if (!instance) return unexpected(instance.error());
    auto started = render::gpu::start(*instance);
    if (!started) return unexpected(started.error().text());
    return std::move(*started);
  }();
  return context;
}

}  // namespace tarnwick::viewer::testing_support

#define REQUIRE_STARTED_GPU(name)                                                            \
  const auto& name##_started_ = ::tarnwick::viewer::testing_support::started_gpu();          \
  if (!name##_started_) {                                                                    \
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {    \
      GTEST_FAIL() << "CI=true and " << name##_started_.error();                            \
    }                                                                                        \
    GTEST_SKIP() << "no GPU test here: " << name##_started_.error();                         \
  }                                                                                          \
  const render::gpu::GpuContext& name = *name##_started_
