// Without a handler of its own, a device's uncaptured errors reach the
// process logger under Dawn's core target. This test installs the process
// logger (into a file), so run as one program the later tests log there too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tarnwick/base/log.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/testing.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::webgpu;

TEST(GpuLogRoute, UncapturedErrorsAreLoggedUnderDawnsCoreTarget) {
  TARNWICK_REQUIRE_GPU(gpu);
  if (log::installed()) GTEST_SKIP() << "the process logger was installed before this test";
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarnwick-webgpu-log-" + std::to_string(::getpid()) + ".txt");
  log::OwnedFile file(std::fopen(path.c_str(), "w"));
  ASSERT_TRUE(file) << path;
  log::install(log::Settings{log::Filter::defaults(), log::Style::Never}, std::move(file));

  ShaderModule module = create_wgsl_module(gpu, "fn main() { let y = missing_name_for_the_log; }", "logged shader");
  ASSERT_TRUE(wait_for_queue(gpu));

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_THAT(text.str(), ::testing::HasSubstr("ERROR dawn::core] uncaptured validation error: "));
  EXPECT_THAT(text.str(), ::testing::HasSubstr("missing_name_for_the_log"));
}

}  // namespace
