// The automation timelines in the windowed game, each on an X server of its
// own: the built program taking a picture and quitting by its taps, and in
// the App itself a held key tap against the frames' run clock with a pad
// plugged in, a trial's run clock that steps by whole frames, and page
// scripts whose messages reach the menus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app.h"
#include "capture.h"
#include "child.h"
#include "fake_page.h"
#include "gamepad.h"
#include "sample_game.h"
#include "shown_app.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
using game::input::InputDevice;
using ::testing::HasSubstr;
using testing_support::TempDir;
using namespace std::chrono_literals;

TEST(AutomationProgram, AShotTapWritesItsPictureAndAQuitTapEndsTheRun) {
  struct Case {
    std::vector<std::string> extra;
    fs::path picture;
  };
  const std::vector<Case> cases = {
      {{}, "save/day1.png"},
      {{"--trial", "runs/first"}, "runs/first/day1.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    testing_support::XServer x;
    TARNWICK_REQUIRE_X_SERVER(x);
    TempDir dir;
    const fs::path game = dir / "Sample";
    testing_support::make_sample_game(game);
    std::vector<std::string> args = {"--play", "--size", "64x48", "--tap", "shot:day1@0.4", "--tap", "quit@0.8"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("scenes/sample.tarnwick");
    testing_support::Background run(game / "tarnwick", args, dir.path(), x.display(), {{"LP_NUM_THREADS", "2"}});
    run.log_in(game / "logs" / "run.log");
    // A start (a first one with its caches empty takes some 42 s on two
    // cores), its frames to 0.8 s of the run and its end.
    const std::optional<int> code = run.wait_exit(150s);
    const std::string log = run.log();
    ASSERT_TRUE(code.has_value()) << "still running: " << run.report();
    if (*code != 0 && log.find("no suitable GPU adapter") != std::string::npos && !webgpu::gpu_testing::in_ci()) {
      GTEST_SKIP() << "no GPU here: " << log;
    }
    EXPECT_EQ(*code, 0) << run.report() << run.err();
    EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] a picture: " + c.picture.string() + "\n"));
    EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the automation's quit tap at "));
    auto picture = render::testing::read_png(game / c.picture);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->height, 48u);
  }
}

// A page whose scripts post the text between their first and last double
// quotes, as a script calling the page's message channel would.
class EchoingPage : public testing_support::FakePage {
 public:
  void eval(std::string_view script) override {
    FakePage::eval(script);
    const std::size_t open = script.find('"'), close = script.rfind('"');
    if (open != std::string_view::npos && close > open) inbox.emplace_back(script.substr(open + 1, close - open - 1));
  }
};

// The tiny sample scene played in the App, with the frames' run clock.
class AutomationInTheWindow : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::close_app(loop_, app_); }
  void show(options::ViewerOptions options, std::optional<menus::shell::Shell> menus = std::nullopt) {
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 0);
    options.width = 64;
    options.height = 48;
    options.play = true;
    const std::string log = testing_support::show_app(
        loop_, app_, std::move(options), std::move(menus), render::testing::sample_scene(render::testing::SampleSize::Tiny));
    if (!app_ || !app_->view) {
      if (webgpu::gpu_testing::in_ci()) FAIL() << log;
      GTEST_SKIP() << "no GPU window here: " << log;
    }
    ASSERT_TRUE(app_->view->play.has_value()) << log;
    // The first frames take their pipelines' making into their time.
    for (int i = 0; i < 3; ++i) loop_->pump(*app_, false);
  }
  // Runs one frame, measured as 50 ms long however slowly this machine
  // draws it, so that a tap's span holds several frames: the run clock
  // before and after it.
  std::pair<float, float> frame() {
    app_->view->clocks.frame = Clock::now() - 50ms;
    const float before = app_->view->clocks.run;
    loop_->pump(*app_, false);
    return {before, app_->view->clocks.run};
  }

  testing_support::XServer x_;
  std::optional<EventLoop> loop_;
  std::unique_ptr<App> app_;
};

TEST_F(AutomationInTheWindow, AHeldKeyTapIsSeenForExactlyItsFramesAndKeepsThePadOut) {
  show({});
  if (IsSkipped() || HasFatalFailure()) return;
  const float FROM = app_->view->clocks.run + 0.3f, TO = FROM + 0.7f;
  app_->options.taps = {{"key:KeyW", FROM, TO}};

  // A pad whose south button is pressed while the tap holds the key.
  auto pads = devices::Gamepads::open();
  ASSERT_TRUE(pads.has_value()) << pads.error();
  app_->gamepads.emplace(std::move(*pads));
  const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* pad = SDL_JoystickOpen(index);
  ASSERT_NE(pad, nullptr) << SDL_GetError();

  const game::input::InputState& input = app_->view->play->input;
  int down_frames = 0;
  bool released = false, pad_read_after = false;
  while (app_->view->clocks.run < TO + 0.3f) {
    const auto [old, now] = frame();
    const bool down = FROM <= now && now < TO;
    down_frames += down;
    EXPECT_EQ(input.value(InputDevice::Key, "KeyW"), down ? 1.0f : 0.0f) << old << " to " << now;
    if (down) {
      // Pressed from the first frame the key is held: the pad is not read.
      SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
      EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 0.0f) << old << " to " << now;
    } else if (old <= TO && TO < now) {
      released = true;
      // The first frame with no tap down reads the pad again.
      EXPECT_EQ(input.value(InputDevice::Gamepad, "south"), 1.0f);
      pad_read_after = true;
    }
  }
  EXPECT_GE(down_frames, 2);
  EXPECT_TRUE(released);
  EXPECT_TRUE(pad_read_after);
  SDL_JoystickClose(pad);
  SDL_JoystickDetachVirtual(index);
}

TEST_F(AutomationInTheWindow, ATrialsFramesStepTheRunClockByTheCapturesStepHoweverLongTheyTake) {
  options::ViewerOptions options;
  options.trial = "trial";
  show(std::move(options));
  if (IsSkipped() || HasFatalFailure()) return;
  for (const auto wait : {0ms, 40ms, 150ms}) {
    std::this_thread::sleep_for(wait);
    const auto [before, after] = frame();
    EXPECT_NEAR(after - before, headless::FRAME_STEP, 1e-6f) << "after a wait of " << wait.count() << " ms";
  }
}

TEST_F(AutomationInTheWindow, PageScriptsRunInOrderAndTheirMessagesReachTheMenus) {
  show({}, menus::shell::Shell({menus::shell::MapEntry{"hub", "hub.tarnwick", "Hub", "", "", ""}}, "hub", ""));
  if (IsSkipped() || HasFatalFailure()) return;
  const float at = app_->view->clocks.run + 0.5f;
  app_->options.ui_runs = {{"chrome.webview.postMessage(\"log the first at half a second\")", at},
                           {"chrome.webview.postMessage(\"log one later\")", at + 0.4f},
                           {"chrome.webview.postMessage(\"log the second at half a second\")", at}};
  auto owned = std::make_unique<EchoingPage>();
  EchoingPage* page = owned.get();
  app_->view->overlay = std::move(owned);

  tarnwick::CapturedStderr captured;
  std::optional<std::pair<float, float>> ran;
  while (app_->view->clocks.run < at + 0.7f) {
    const std::size_t evals = page->evals.size();
    const auto clocks = frame();
    if (evals == 0 && !page->evals.empty()) ran = clocks;
  }
  const std::string log = captured.end();
  ASSERT_TRUE(ran.has_value());
  EXPECT_LE(ran->first, at);
  EXPECT_GT(ran->second, at);
  ASSERT_EQ(page->evals.size(), 3u);
  EXPECT_THAT(page->evals[0], HasSubstr("the first at half"));
  EXPECT_THAT(page->evals[1], HasSubstr("the second at half"));
  EXPECT_THAT(page->evals[2], HasSubstr("one later"));
  // The next frame hands the posted messages to the menus, which log them.
  const std::string first = "INFO  tarnwick_viewer::shell] page: the first at half a second\n";
  const std::string second = "INFO  tarnwick_viewer::shell] page: the second at half a second\n";
  ASSERT_THAT(log, HasSubstr(first));
  ASSERT_THAT(log, HasSubstr(second));
  EXPECT_LT(log.find(first), log.find(second));
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::shell] page: one later\n"));
}

}  // namespace
}  // namespace tarnwick::viewer::app
