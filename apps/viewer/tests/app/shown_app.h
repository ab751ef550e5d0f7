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
inline std::string show_app(std::optional<desktop::EventLoop>& loop, std::unique_ptr<desktop::App>& app,
                            desktop::ViewerOptions options, std::optional<shell::Shell> menus,
                            asset::SceneFile scene) {
  auto started = desktop::EventLoop::start();
  if (!started) return started.error();
  loop.emplace(std::move(*started));
  app = std::make_unique<desktop::App>(std::move(options), std::move(menus), desktop::OpenedScene{std::move(scene)},
                                       std::vector<std::string>{});
  ::testing::internal::CaptureStderr();
  loop->pump(*app, false);
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace tarnwick::viewer::testing_support
