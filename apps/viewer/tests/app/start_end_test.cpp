// An App that goes before its start is over, on an X server of its own:
// dropped while its renderer is made, or after a start that failed, it ends
// cleanly (the making thread waited for, the window's surface released
// before its device), and the process goes on to show a scene afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app.h"
#include "shown_app.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"

namespace tarnwick::viewer::app {
namespace {

options::ViewerOptions small_window() {
  options::ViewerOptions options;
  options.width = 64;
  options.height = 64;
  return options;
}

scene::OpenedScene tiny_sample() {
  return scene::OpenedScene{render::testing::sample_scene(render::testing::SampleSize::Tiny)};
}

class StartEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 0);
  }
  // Skips (fails under CI=true) when the log, or the failure, says there is
  // no GPU.
  void require_gpu(const std::string& log) {
    if (log.find("no suitable GPU adapter") == std::string::npos) return;
    if (webgpu::gpu_testing::in_ci()) FAIL() << log;
    GTEST_SKIP() << "no GPU here: " << log;
  }

  testing_support::XServer x_;
};

TEST_F(StartEnd, AnAppDroppedWhileItsRendererIsMadeWaitsForItAndANewAppShowsAfter) {
  if (IsSkipped()) return;
  {
    auto loop = EventLoop::start();
    ASSERT_TRUE(loop.has_value()) << loop.error();
    auto app = std::make_unique<App>(small_window(), std::nullopt, tiny_sample(), std::vector<std::string>{});
    tarnwick::CapturedStderr captured;
    // The window is made and the start begun.
    loop->pump(*app, false);
    const std::string log = captured.end();
    require_gpu(log);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(app->starting.has_value()) << log;
    const bool under_way = !start_finished(*app->starting);
    SCOPED_TRACE(under_way ? "dropped while the renderer was made" : "dropped once it was made, before it was taken");
    app.reset();
    EXPECT_THAT(webgpu::gpu_testing::presenting_threads_left(), ::testing::IsEmpty())
        << "the App is gone and the driver still presents to its window";
  }
  // Nothing of the first is left in the way: a new App's start ends with
  // its scene shown.
  std::optional<EventLoop> loop;
  std::unique_ptr<App> app;
  const std::string log = testing_support::show_app(loop, app, small_window(), std::nullopt,
                                                    std::get<asset::SceneFile>(tiny_sample().scene));
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->view.has_value()) << log;
  testing_support::close_app(loop, app);
}

// A GPU that can't run the renderer: the start fails before there is a
// device, and the failure is the run's error, which the program's main
// tells.
TEST_F(StartEnd, AnAppWhoseStartFailedEndsCleanly) {
  if (IsSkipped()) return;
  WGPULimits few_storage_buffers = WGPU_LIMITS_INIT;
  few_storage_buffers.maxStorageBuffersPerShaderStage = 4;
  options::ViewerOptions options = small_window();
  options.limits = few_storage_buffers;
  std::optional<EventLoop> loop;
  std::unique_ptr<App> app;
  const std::string log =
      testing_support::show_app(loop, app, std::move(options), std::nullopt, std::get<asset::SceneFile>(tiny_sample().scene));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->start_failure.has_value()) << log;
  require_gpu(*app->start_failure);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(*app->start_failure, "this GPU is not supported: needs 8 storage buffers per stage, has 4");
  EXPECT_EQ(loop->end_reason(), "the scene could not start");
  EXPECT_FALSE(app->view.has_value());
  EXPECT_FALSE(app->starting.has_value());
  EXPECT_TRUE(loop->exiting());
  testing_support::close_app(loop, app);
}

}  // namespace
}  // namespace tarnwick::viewer::app
