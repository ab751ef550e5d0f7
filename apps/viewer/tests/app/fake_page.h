#pragma once
// Test helper: a page over the game window that records what the App hands
// it and posts the messages a test gives it.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "overlay.h"

namespace tarnwick::viewer::testing_support {

class FakePage : public menus::overlay::Overlay {
 public:
  void eval(std::string_view script) override { evals.emplace_back(script); }
  void stream(std::string_view json) override { streamed.emplace_back(json); }
  void pointer(std::string_view kind, double x, double y, double scale) override {
    pointers.push_back(fmt::format("{} {} {} {}", kind, x, y, scale));
  }
  void lay_out(const menus::overlay::Bounds& at, double) override {
    ++bounds;
    laid_out = at;
  }
  std::vector<std::string> take_messages() override { return std::exchange(inbox, {}); }

  std::vector<std::string> evals, streamed, pointers, inbox;
  int bounds = 0;
  menus::overlay::Bounds laid_out;  // the last bounds set
};

}  // namespace tarnwick::viewer::testing_support
