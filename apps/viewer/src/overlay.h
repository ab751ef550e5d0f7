#pragma once
// The web view over the game window that shows the menus and the heads-up
// display: what the App calls on it, and the messages the page posts. This
// build has no web view: making one fails, and the game plays without menus.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window.h"

namespace tarnwick::viewer::overlay {

inline constexpr std::string_view TARGET = "tarnwick_viewer::overlay";

class Overlay {
 public:
  virtual ~Overlay() = default;

  // Runs a script in the page.
  virtual void eval(std::string_view script) = 0;
  // Hands the page a state document: "window.ui&&window.ui.receive(JSON)".
  virtual void stream(std::string_view json) = 0;
  // Relays a pointer event ("down", "up" or "move") at physical pixels of the
  // client area.
  virtual void pointer(std::string_view kind, double x, double y, double scale_factor) = 0;
  // Covers the window's whole client area again.
  virtual void set_bounds(const desktop::Window& window) = 0;
  // The messages the page posted since the last call, in the order posted.
  virtual std::vector<std::string> take_messages() = 0;
};

// The web view over the window with the page folder's index.html; none
// (with a warning "no menus: ...") when the page or the web view can't be
// had.
std::unique_ptr<Overlay> make_overlay(const std::shared_ptr<desktop::Window>& window,
                                      const std::filesystem::path& folder);

}  // namespace tarnwick::viewer::overlay
