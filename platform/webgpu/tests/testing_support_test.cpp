// The shared test device, the CI rule and the thread checks of the GPU test
// support.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tarnwick/base/captured_stderr.h"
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

// A named thread that stands in for a driver's present thread: it runs until
// told to end, then takes `finishing` over its last steps.
class NamedThread {
 public:
  NamedThread(const char* name, std::chrono::milliseconds finishing)
      : thread_([this, finishing] {
          while (!end_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(finishing);
        }) {
    pthread_setname_np(thread_.native_handle(), name);
  }
  ~NamedThread() { join(); }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  void end() { end_.store(true); }
  void join() {
    end();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> end_{false};
  std::thread thread_;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Names of our own, so that a real present thread of the window test in this
// program does not count.
TEST(GpuTestSupport, ThreadsAreFoundByTheStartOfTheirName) {
  NamedThread named("twk present 1", std::chrono::milliseconds(0));
  NamedThread other("twk other", std::chrono::milliseconds(0));
  EXPECT_THAT(gpu_testing::threads_named("twk present"),
              ElementsAre(MatchesRegex(R"(twk present 1 \(thread [0-9]+, [RSD]\))")));
  EXPECT_THAT(gpu_testing::threads_named("twk other"), ::testing::SizeIs(1));
  EXPECT_THAT(gpu_testing::threads_named("twk nothing"), IsEmpty());
}

// Judged at once, without a wait: a joined thread is never alive, though
// the kernel may still be taking it down (tried many times, as that lasts
// only a moment).
TEST(GpuTestSupport, AJoinedThreadIsNotAliveAtOnce) {
  for (int i = 0; i < 200; ++i) {
    NamedThread named("twk present 3", std::chrono::milliseconds(0));
    ASSERT_THAT(gpu_testing::threads_named("twk present 3"), ::testing::SizeIs(1));
    named.join();
    ASSERT_THAT(gpu_testing::threads_named("twk present 3"), IsEmpty()) << "after " << i << " joins";
  }
}

TEST(GpuTestSupport, ANoteSaysWhenNoThreadCouldBeSeen) {
  tarnwick::CapturedStderr captured;
  const bool seen = gpu_testing::note_threads_named("twk never");
  const std::string said = captured.end();
  EXPECT_FALSE(seen);
  EXPECT_THAT(said, ::testing::HasSubstr("none named \"twk never ...\" seen while a surface presented"));

  NamedThread named("twk present 4", std::chrono::milliseconds(0));
  captured.begin();
  EXPECT_TRUE(gpu_testing::note_threads_named("twk present 4"));
  EXPECT_EQ(captured.end(), "");
}

}  // namespace
