#pragma once
// Test helper: the event loop and an App that shows its scene, on the
// display that DISPLAY names.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::viewer::testing_support {

// Starts the loop and the App and runs passes until the scene is shown, and
// its first frame drawn, or could not be; gives their log (standard error),
// or the loop's error.
// Whether the scene is shown is the App's `view`.
inline std::string show_app(std::optional<app::EventLoop>& loop, std::unique_ptr<app::App>& app,
                            options::ViewerOptions options, std::optional<menus::shell::Shell> menus,
                            asset::SceneFile file) {
  TARNWICK_EXPECT_TEST_GROUP(TestNeed::Window);
  auto started = app::EventLoop::start();
  if (!started) return started.error();
  loop.emplace(std::move(*started));
  app = std::make_unique<app::App>(std::move(options), std::move(menus), scene::OpenedScene{std::move(file)},
                                       std::vector<std::string>{});
  tarnwick::CapturedStderr captured;
  loop->pump(*app, false);
  // The renderer is made on a thread of its own; the loop wakes to look.
  while (app->starting && !loop->exiting()) loop->pump(*app, true);
  // The first frame, which a scene shown in one pass had drawn: its one-off
  // work is done before the test's own frames.
  if (app->view && !loop->exiting()) loop->pump(*app, false);
  return captured.end();
}

// Drops the App, then the loop (which closes the window system). Once the
// App is gone no driver thread may still present to its window: the device
// that held the swapchain went before the window, or the thread would read a
// closed X connection. A shown App has presented, so its test records
// whether the driver's present threads could be seen at all.
inline void close_app(std::optional<app::EventLoop>& loop, std::unique_ptr<app::App>& app) {
  if (app && app->view) webgpu::gpu_testing::note_presenting_threads();
  app.reset();
  EXPECT_THAT(webgpu::gpu_testing::presenting_threads_left(), ::testing::IsEmpty())
      << "the App is gone and the driver still presents to its window";
  loop.reset();
}

}  // namespace tarnwick::viewer::testing_support
