#pragma once
// Test helper: the event loop and an App that shows its scene in the first
// pass, on the display that DISPLAY names.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"

namespace tarnwick::viewer::testing_support {

// Starts the loop and the App and runs the first pass; gives that pass's
// log (standard error), or the loop's error. Whether the scene is shown is
// the App's `view`.
inline std::string show_app(std::optional<app::EventLoop>& loop, std::unique_ptr<app::App>& app,
                            options::ViewerOptions options, std::optional<menus::shell::Shell> menus,
                            asset::SceneFile file) {
  auto started = app::EventLoop::start();
  if (!started) return started.error();
  loop.emplace(std::move(*started));
  app = std::make_unique<app::App>(std::move(options), std::move(menus), scene::OpenedScene{std::move(file)},
                                       std::vector<std::string>{});
  ::testing::internal::CaptureStderr();
  loop->pump(*app, false);
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace tarnwick::viewer::testing_support
