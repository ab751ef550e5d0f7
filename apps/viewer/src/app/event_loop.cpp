/*
 * Turns SDL's queue and three ending signals into the events that the App handles. `start` sets
 * hints, brings up video and installs a handler that only stores the signal's number; `pump` later
 * takes that number in ordinary code, where logging and saving are possible. One pass goes from
 * the wait to a taken signal, the queued SDL events through `translate`, a pending redraw, and
 * last `AboutToWait`. A handler can call `exit` during a delivery, so `pump` looks at `exiting_`
 * after each one. Signal actions and video are given back by the destructor, under flags that move
 * with the loop.
 */
#include "event_loop.h"

#include <SDL.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "app.h"
#include "signals.h"

namespace tarnwick::viewer::app {

namespace {

// A signal's position here is also its slot in `before_`, which holds three, so adding one means
// enlarging that array too.
constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// 0 can stand for none because no signal has that number. A second signal before the loop looks
// replaces the first.
std::atomic<int> g_end_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the signal");

// A handler may interrupt code that holds a lock or is allocating, so it does no more than this
// lock-free store.
void on_end_signal(int signal) { g_end_signal.store(signal); }

// What a close by a signal says in the log.
std::string asked_by(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? fmt::format("asked to end by SIG{}", name) : fmt::format("asked to end by signal {}", signal);
}

}  // namespace

// Reading and clearing are one step; done separately, a signal landing between them would be lost.
int take_end_signal() { return g_end_signal.exchange(0); }

std::vector<AppEvent> translate(const SDL_Event& event, const devices::Window* window, bool grabbed) {
  std::vector<AppEvent> events;
  const bool ours = window != nullptr;
  switch (event.type) {
    case SDL_QUIT:
      // The session ending: as if the window were closed.
      if (ours) events.emplace_back(WindowEvent{CloseRequested{"the system asked the program to quit"}});
      break;
    case SDL_APP_DIDENTERBACKGROUND:
      events.emplace_back(Suspended{});
      break;
    case SDL_APP_DIDENTERFOREGROUND:
      events.emplace_back(Resumed{});
      break;
    case SDL_APP_LOWMEMORY:
      events.emplace_back(OtherLoopEvent{});
      break;
    case SDL_WINDOWEVENT:
      if (!ours || event.window.windowID != window->id()) break;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          // Asked of the window, since SDL's event carries the size in window coordinates and
          // `Resized` is in physical pixels.
          const auto [w, h] = window->inner_size();
          events.emplace_back(WindowEvent{Resized{w, h}});
          break;
        }
        case SDL_WINDOWEVENT_CLOSE:
          events.emplace_back(WindowEvent{CloseRequested{}});
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          events.emplace_back(WindowEvent{Focused{true}});
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          events.emplace_back(WindowEvent{Focused{false}});
          break;
        default:
          break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (!ours || event.key.windowID != window->id()) break;
      // Scancodes follow a key's place on the keyboard, not the layout. A key without a code gives
      // no event.
      if (const auto key = devices::key_of_scancode(event.key.keysym.scancode)) {
        events.emplace_back(WindowEvent{KeyInput{*key, event.type == SDL_KEYDOWN, event.key.repeat != 0}});
      }
      break;
    case SDL_MOUSEMOTION:
      // SDL also makes mouse events out of touches; they are dropped here and for the buttons
      // below.
      if (event.motion.which == SDL_TOUCH_MOUSEID) break;
      // Sent before the window is checked, so one motion can give two events: with a scale of 2, a
      // step of 3 to x = 100 gives a raw 3 and then a cursor at 200.
      events.emplace_back(RawMouseMotion{static_cast<double>(event.motion.xrel), static_cast<double>(event.motion.yrel)});
      // In relative mode SDL keeps the cursor where it was taken.
      if (ours && !grabbed && event.motion.windowID == window->id()) {
        const double scale = window->scale_factor();
        events.emplace_back(WindowEvent{CursorMoved{event.motion.x * scale, event.motion.y * scale}});
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!ours || event.button.windowID != window->id() || event.button.which == SDL_TOUCH_MOUSEID) break;
      events.emplace_back(WindowEvent{MouseInput{devices::button_of_sdl(event.button.button), event.type == SDL_MOUSEBUTTONDOWN}});
      break;
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_JOYAXISMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_MOUSEWHEEL:
      events.emplace_back(OtherDeviceEvent{});
      break;
    default:
      break;
  }
  return events;
}

Expected<EventLoop, std::string> EventLoop::start() {
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The game decides what a close means (the profile is saved first).
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // A mouse click that focuses the window also grabs the mouse.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The loop answers the ending signals itself, so that the log can say
  // which one it was.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return unexpected(std::string(SDL_GetError()));
  EventLoop loop;
  loop.video_ = true;
  g_end_signal.store(0);
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) {
    // The old action is saved even for a signal that stays ignored, because
    // `stop_answering_signals` puts back every slot.
    sigaction(END_SIGNALS[i], nullptr, &loop.before_[i]);
    // One that the program's parent left ignored (nohup's SIGHUP) stays so.
    if (common::ignores(loop.before_[i])) continue;
    sigaction(END_SIGNALS[i], &action, nullptr);
  }
  loop.signals_ = true;
  return loop;
}

// Clearing the source's flags leaves its destructor nothing to undo; otherwise the local loop in
// `start` would shut video down on return.
EventLoop::EventLoop(EventLoop&& other) noexcept
    : video_(std::exchange(other.video_, false)),
      signals_(std::exchange(other.signals_, false)),
      before_(other.before_),
      exiting_(other.exiting_),
      end_reason_(std::move(other.end_reason_)),
      resumed_(other.resumed_),
      wake_at_(other.wake_at_),
      window_(std::move(other.window_)) {}

EventLoop::~EventLoop() {
  stop_answering_signals();
  window_.reset();
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void EventLoop::stop_answering_signals() {
  if (!std::exchange(signals_, false)) return;
  // With no loop to take them, the signals do what they did before.
  for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) sigaction(END_SIGNALS[i], &before_[i], nullptr);
  // Looked at after the old actions are back, so a signal raised here meets them and not this
  // loop's handler.
  if (const int late = take_end_signal(); late != 0) raise(late);
}

void EventLoop::deliver(App& app, const AppEvent& event) { app.dispatch_event(event, *this); }

bool EventLoop::pump(App& app, bool block) {
  if (!resumed_) {
    resumed_ = true;
    deliver(app, Resumed{});
    if (exiting_) return false;
  }
  if (block && !(window_ && window_->redraw_pending())) {
    // In slices, so that an ending signal is taken soon after it came.
    for (;;) {
      long long slice = WAIT_SLICE.count();
      if (wake_at_) {
        // With 100 ms left the slice is 100; with a second left it is 250 and the loop goes round
        // again; a moment already past gives zero or less and ends the wait.
        slice = std::min<long long>(
            slice, std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at_ - Clock::now()).count());
      }
      if (slice <= 0 || g_end_signal.load() != 0) break;
      // The null pointer leaves the event in the queue for the poll below.
      if (SDL_WaitEventTimeout(nullptr, static_cast<int>(slice)) == 1) break;
    }
  }
  // With a window the App hears of the close and can save first; without one the loop simply
  // exits.
  if (const int asked = take_end_signal(); asked != 0 && window_) {
    deliver(app, WindowEvent{CloseRequested{asked_by(asked)}});
    if (exiting_) return false;
  } else if (asked != 0) {
    exit(asked_by(asked));
    return false;
  }
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) {
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED && window_ &&
        event.window.windowID == window_->id()) {
      window_->request_redraw();
    }
    // The mouse mode is asked for each event, as handling the one before may have changed it.
    for (const AppEvent& e : translate(event, window_.get(), SDL_GetRelativeMouseMode() == SDL_TRUE)) {
      deliver(app, e);
      if (exiting_) return false;
    }
  }
  // Drawn after the queue is empty, so the frame sees all that input. A redraw asked for while
  // drawing makes the next pass skip its wait.
  if (window_ && window_->take_redraw()) {
    deliver(app, WindowEvent{RedrawRequested{}});
    if (exiting_) return false;
  }
  deliver(app, AboutToWait{});
  return !exiting_;
}

void EventLoop::run(App& app) {
  while (pump(app, true)) {
  }
}

}  // namespace tarnwick::viewer::app
