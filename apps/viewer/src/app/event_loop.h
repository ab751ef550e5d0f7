#pragma once
// The windowed run's event loop over SDL: the events the App handles, in
// the shape the App takes them (the window's own events, raw mouse motion,
// suspension and resumption, the moment before the loop waits), and the
// loop's control: wait for the next event, wake at a time, or leave.

#include <SDL_events.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/base/expected.h"
#include "window.h"

namespace tarnwick::viewer::app {

class App;

using Clock = std::chrono::steady_clock;

// ---- The window's events ----------------------------------------------------

struct Resized {
  std::uint32_t width = 0, height = 0;  // physical pixels
};
struct CloseRequested {};
struct Focused {
  bool focused = false;
};
struct KeyInput {
  devices::KeyCode key = 0;
  bool pressed = false;
  bool repeat = false;
};
struct CursorMoved {
  double x = 0.0, y = 0.0;  // physical pixels of the client area
};
struct MouseInput {
  devices::MouseButton button = devices::MouseButton::Other;
  bool pressed = false;
};
struct RedrawRequested {};

using WindowEvent = std::variant<Resized, CloseRequested, Focused, KeyInput, CursorMoved, MouseInput, RedrawRequested>;

// ---- The loop's events --------------------------------------------------------

struct RawMouseMotion {
  double dx = 0.0, dy = 0.0;  // pixels
};
// Any other device's event; nothing uses it.
struct OtherDeviceEvent {};
struct Suspended {};
struct Resumed {};
struct AboutToWait {};
// New events, the loop exiting, a memory warning: nothing uses them.
struct OtherLoopEvent {};

using AppEvent =
    std::variant<WindowEvent, RawMouseMotion, OtherDeviceEvent, Suspended, Resumed, AboutToWait, OtherLoopEvent>;

// The App's events of an SDL event; several for one key or button, none for
// one that the App does not see. `window` is the game window (none before it
// exists); `grabbed` says whether mouse motion is the camera's (raw) or the
// cursor's.
std::vector<AppEvent> translate(const SDL_Event& event, const devices::Window* window, bool grabbed);

// ---- The loop ----------------------------------------------------------------

class EventLoop {
 public:
  // Starts SDL's video (X11). The error is SDL's text.
  static Expected<EventLoop, std::string> start();
  EventLoop(EventLoop&& other) noexcept;
  EventLoop& operator=(EventLoop&&) = delete;
  ~EventLoop();

  // Control: the loop waits for the next event, or until this moment.
  void wait() { wake_at_.reset(); }
  void wait_until(Clock::time_point at) { wake_at_ = at; }
  // The loop ends after the event being handled.
  void exit() { exiting_ = true; }
  bool exiting() const { return exiting_; }

  // The window whose events are delivered; set once the App made it.
  void set_window(std::shared_ptr<devices::Window> window) { window_ = std::move(window); }

  // One pass: every pending event to the App, then a requested redraw, then
  // the moment before waiting. With `block`, first waits as the control says
  // (while no redraw is asked for). False once the loop was asked to exit.
  bool pump(App& app, bool block);
  // The first resumption, then passes until the loop is asked to exit.
  void run(App& app);

 private:
  EventLoop() = default;
  void deliver(App& app, const AppEvent& event);

  bool video_ = false;
  bool exiting_ = false;
  bool resumed_ = false;
  std::optional<Clock::time_point> wake_at_;
  std::shared_ptr<devices::Window> window_;
};

}  // namespace tarnwick::viewer::app
