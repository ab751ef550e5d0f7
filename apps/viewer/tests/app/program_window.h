#pragma once
// The built program's windowed game end to end, each run on an X server of
// its own: the fixture that starts it, sends keys and mouse with xdotool,
// reads the window back from the server, and asks for a close as a window
// manager asks; and what its tests share.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "app.h"
#include "requests.h"
#include "scene_file.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"
#include "x_window.h"

namespace tarnwick::viewer::app {

using namespace testing_support;
namespace fs = std::filesystem;
using render::testing::Picture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Limits for a machine that runs no more windowed programs at once than it
// has cores (each windowed test claims its share of them);
// TARNWICK_TIMEOUT_SCALE stretches them for slower builds.
// A start. Any may be a first start, with every cache empty, as the first
// windowed test on a fresh machine is: 42 s to its first frames seen on two
// cores (taskset -c 0,1), 9 s with its shaders in the cache.
constexpr std::chrono::seconds START_WAIT = 120s;
// A sign of the running program: a log line, a title, the pointer.
constexpr std::chrono::seconds SIGN_WAIT = 20s;
// The process's end after the run ended: it may wait for the driver's
// shader-cache writer thread.
constexpr std::chrono::seconds EXIT_WAIT = 30s;

// The share of pixels whose colour differs by more than a little.
inline double changed_share(const Picture& a, const Picture& b) {
  if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 1.0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > 8) {
        ++changed;
        break;
      }
    }
  }
  return static_cast<double>(changed) / static_cast<double>(a.rgba.size() / 4);
}

// The speed in the title's car readout ("  12 km/h ..."); none before the
// readout is shown.
inline std::optional<float> title_speed(const std::string& title) {
  static const std::regex SPEED(R"(^\s*([0-9]+) km/h)");
  std::smatch m;
  if (!std::regex_search(title, m, SPEED)) return std::nullopt;
  return std::stof(m[1].str());
}

// The game played, without the menus and with them after Start.
struct PlayCase {
  const char* what;
  std::vector<std::string> args;
};

// The tiny sample scene in a folder of its own, the program beside it, and
// an X server for the run.
class ProgramWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* ci = std::getenv("CI"); (ci == nullptr || std::string(ci) != "true") && std::system("command -v xdotool >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "xdotool is not installed here";
    }
    TARNWICK_REQUIRE_X_SERVER(x_);
    fs::copy_file(TARNWICK_PROGRAM, program_);
    save_scene(dir_ / "sample.tarnwick", render::testing::sample_scene(render::testing::SampleSize::Tiny));
    display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // A program that ended while the test still expected it to run: the
    // test's own failure may only say what it missed.
    if (run_ && !end_expected_ && !IsSkipped() && run_->ended()) {
      ADD_FAILURE() << "the program ended before the test expected: " << run_->report();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Starts the program and waits for its window to draw frames (its title
  // then counts them); none, with a skip or a failure, when it can't.
  void start(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {},
             std::chrono::seconds most = START_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    launch(args, std::move(env));
    const std::optional<std::string> drawn =
        watch_title([&] { return title(); }, "fps", [&] { return run_->ended(); }, deadline);
    if (!drawn) {
      const std::string err = run_->log();
      if (err.find("no suitable GPU adapter") != std::string::npos && !webgpu::gpu_testing::in_ci()) {
        GTEST_SKIP() << "no GPU here: " << err;
      }
      FAIL() << "no frames in the window: " << run_->report();
    }
  }
  // Starts the program and waits for its window to be on the screen, not
  // drawn.
  void launch(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("LP_NUM_THREADS", "2");
    window_ = 0;
    end_expected_ = false;
    // Started through the launcher's words, when there are any, which end
    // by running the program with the arguments after it.
    std::vector<std::string> words = args;
    fs::path program = program_;
    if (!launcher_.empty()) {
      words.insert(words.begin(), program_.string());
      words.insert(words.begin(), launcher_.begin() + 1, launcher_.end());
      program = launcher_.front();
    }
    run_.emplace(program, words, dir_.path(), x_.display(), env);
    if (!log_.empty()) run_->log_in(log_);
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(START_WAIT);
    while (window_ == 0 && std::chrono::steady_clock::now() < deadline && !run_->wait_exit(0ms)) {
      // The program shows its window once it answers it.
      const std::vector<::Window> found = windows_of_process(display_, run_->pid());
      if (!found.empty()) window_ = found.front();
      if (window_ == 0) std::this_thread::sleep_for(50ms);
    }
  }
  std::string title() const {
    if (window_ == 0) return "";
    return window_name(display_, window_);
  }
  void tool(const std::string& args) { (void)xdotool(x_.display(), args); }
  std::optional<Picture> picture() const { return read_x_window(display_, window_); }
  // Waits a moment for new frames to reach the window.
  Picture after(std::chrono::milliseconds wait) const {
    std::this_thread::sleep_for(wait);
    return picture().value_or(Picture{});
  }
  // The window once two looks 300 ms apart agree: a loaded machine may draw
  // only a few frames a second, so a fixed wait can catch a move half done.
  Picture settled() const {
    Picture last = after(300ms);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      Picture next = after(300ms);
      if (changed_share(last, next) < 0.02 || std::chrono::steady_clock::now() > deadline) return next;
      last = std::move(next);
    }
  }
  // Waits for the window to differ from `base` in more than `share` of its
  // pixels; gives the last look either way.
  Picture changed_from(const Picture& base, double share) const {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(SIGN_WAIT);
    for (;;) {
      Picture now = after(100ms);
      if (changed_share(base, now) > share || std::chrono::steady_clock::now() > deadline) return now;
    }
  }
  // Whether some client holds the pointer: our own grab is refused then.
  bool pointer_held() const {
    const int result = XGrabPointer(display_, DefaultRootWindow(display_), False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, 0, 0, CurrentTime);
    if (result == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return result == AlreadyGrabbed;
  }
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds most) const {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits for the log to hold the text after the last sign waited for;
  // where it stands, or none (a failure then says what was missed).
  std::optional<std::size_t> next_sign(const std::string& text, std::chrono::milliseconds most) {
    std::optional<std::size_t> found;
    wait_until(
        [&] {
          const std::size_t at = run_->err().find(text, signs_at_);
          if (at != std::string::npos) found = at;
          return found.has_value() || run_->ended();
        },
        most);
    if (!found) {
      ADD_FAILURE() << "no \"" << text << "\" in the log after what came before it: " << run_->report(60);
      return std::nullopt;
    }
    signs_at_ = *found + text.size();
    return found;
  }
  // Waits for the log to say the run ends (`why`, the start of its
  // reason), after the signs waited for, and for the process to end with
  // it, cleanly and with no error logged: the whole log, or none after a
  // failure.
  std::optional<std::string> ended_by(const std::string& why, std::chrono::milliseconds most) {
    if (!next_sign("] the run ends: " + why, most)) return std::nullopt;
    end_expected_ = true;
    const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
    if (!code) {
      ADD_FAILURE() << "still running after the quit: " << run_->report();
      return std::nullopt;
    }
    EXPECT_EQ(*code, 0) << run_->report();
    std::string log = run_->err();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    return log;
  }
  // The same, for the automation's quit tap.
  std::optional<std::string> quit_by_the_automation(std::chrono::milliseconds most) {
    return ended_by("the automation's quit tap", most);
  }
  // Asks the window to close as a window manager does.
  void ask_to_close() {
    end_expected_ = true;
    close_window(window_);
  }
  void close_window(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }
  void expect_clean_close() {
    ask_to_close();
    const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
    ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
    EXPECT_EQ(*code, 0) << run_->report();
    EXPECT_THAT(run_->err(), HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n"));
    EXPECT_EQ(run_->err().find("ERROR"), std::string::npos) << run_->err();
  }

  // Starts the game afresh at 160 x 90 and this --scale, played as the case
  // says (past Start with the menus).
  void start_playing(const PlayCase& played, const std::string& scale,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    fs::remove_all(dir_ / "save");
    std::vector<std::string> args{"--size", "160x90", "--scale", scale};
    args.insert(args.end(), played.args.begin(), played.args.end());
    start(args, std::move(env));
    if (IsSkipped() || HasFatalFailure()) return;
    if (played.args.front() == "--world") {
      ASSERT_TRUE(run_->wait_for_log("] menu: start\n", SIGN_WAIT)) << run_->report();
    }
  }

  // The game goes on: W drives the truck, whose speed the title shows.
  void drive_the_truck(const std::string& id) {
    tool("windowfocus --sync " + id);
    tool("keydown w");
    EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(0.0f) >= 3.0f; }, SIGN_WAIT)) << title();
    tool("keyup w");
  }

  // A world without the menus' page, on its title: Return starts play, the
  // title then says how to play, W drives, and the close keeps the profile
  // with the truck where it was left.
  void play_from_the_title_and_close() {
    tool("windowfocus --sync " + std::to_string(window_));
    tool("key Return");
    EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::shell] no menus: play starts\n", SIGN_WAIT)) << run_->report();
    EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_PLAY_HELP) != std::string::npos; }, SIGN_WAIT)) << title();

    tool("keydown w");
    EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(0.0f) >= 3.0f; }, SIGN_WAIT)) << title();
    tool("keyup w");
    expect_clean_close();
    const std::string profile = read_file(dir_ / "save" / "profile.txt");
    EXPECT_THAT(profile, HasSubstr("map sample\n"));
    EXPECT_THAT(profile, HasSubstr("\nat sample ")) << "the truck's place, kept in play only";
  }

  TempDir dir_;
  fs::path program_ = dir_ / "tarnwick";
  XServer x_;
  Display* display_ = nullptr;
  std::optional<Background> run_;
  // A program and its first words that start the game in its stead: a
  // shell, say.
  std::vector<std::string> launcher_;
  ::Window window_ = 0;
  // The program's log, when game.txt names one.
  fs::path log_;
  // The test ends the program itself (a close, a signal): its end is no
  // failure.
  bool end_expected_ = false;
  // Where in the log the last sign waited for ends.
  std::size_t signs_at_ = 0;
};

// The args that start play through the menus' page: the title screen's
// "start", asked again and again as the page takes a while to load, and
// taken once.
inline std::vector<std::string> page_started(const fs::path& page) {
  std::vector<std::string> args{"--world", "world.txt", "--ui", page.string()};
  for (int tenths = 5; tenths <= 200; tenths += 5) {
    args.insert(args.end(), {"--ui-run", "window.ipc.postMessage(\"do start\")@" + std::to_string(tenths / 10.0)});
  }
  return args;
}

inline std::vector<PlayCase> played_with_and_without_the_menus(const fs::path& page) {
  return {{"without the menus", {"--play", "sample.tarnwick"}}, {"with the menus, after Start", page_started(page)}};
}

}  // namespace tarnwick::viewer::app
