#pragma once
// The windowed run's event loop over SDL: the events the App handles, in
// the shape the App takes them (the window's own events, raw mouse motion,
// suspension and resumption, the moment before the loop waits), and the
// loop's control: wait for the next event, wake at a time, or leave.

#include <SDL_events.h>
#include <signal.h>

#include <array>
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
// The window was closed, or the program was asked to end (a signal, the
// session ending): what the log says of the run's end.
struct CloseRequested {
  std::string why = "the window was closed";
};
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

// SIGINT, SIGTERM and SIGHUP while a loop runs: each is taken as a close
// at the loop's next pass (within WAIT_SLICE), and the log names it. One
// that was ignored when the loop started stays ignored.
inline constexpr std::chrono::milliseconds WAIT_SLICE{250};
// The signal that asked the loop to end and was not yet taken; 0 for none.
int take_end_signal();

class EventLoop {
 public:
  // Starts SDL's video (X11) and answers the ending signals. The error is
  // SDL's text.
  static Expected<EventLoop, std::string> start();
  EventLoop(EventLoop&& other) noexcept;
  EventLoop& operator=(EventLoop&&) = delete;
  ~EventLoop();

  // Control: the loop waits for the next event, or until this moment.
  void wait() { wake_at_.reset(); }
  void wait_until(Clock::time_point at) { wake_at_ = at; }
  // The loop ends after the event being handled; `why` is what the log says
  // of the run's end (the first reason given stays).
  void exit(std::string why) {
    if (!exiting_) end_reason_ = std::move(why);
    exiting_ = true;
  }
  bool exiting() const { return exiting_; }
  const std::string& end_reason() const { return end_reason_; }

  // The window whose events are delivered; set once the App made it.
  void set_window(std::shared_ptr<devices::Window> window) { window_ = std::move(window); }

  // One pass: every pending event to the App, then a requested redraw, then
  // the moment before waiting. With `block`, first waits as the control says
  // (while no redraw is asked for). False once the loop was asked to exit.
  bool pump(App& app, bool block);
  // The first resumption, then passes until the loop is asked to exit.
  void run(App& app);
  // Once the run has ended: the ending signals do again what they did
  // before the loop (end the process, named in the log), so that a
  // teardown that hangs still ends on them. One that came after the loop's
  // last look is raised again.
  void stop_answering_signals();

 private:
  EventLoop() = default;
  void deliver(App& app, const AppEvent& event);

  bool video_ = false;
  // This loop answers SIGINT, SIGTERM and SIGHUP as a close.
  bool signals_ = false;
  std::array<struct sigaction, 3> before_{};
  bool exiting_ = false;
  std::string end_reason_;
  bool resumed_ = false;
  std::optional<Clock::time_point> wake_at_;
  std::shared_ptr<devices::Window> window_;
};

}  // namespace tarnwick::viewer::app
