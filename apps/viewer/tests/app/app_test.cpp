// The App over a real window on the X server (Xvfb under the test command),
// without a GPU: the window's settings, the loading phase over a maps
// channel the test feeds, and the events that need no scene.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL_video.h>

#include <fstream>

#include "app.h"
#include "child.h"
#include "colour_scene.h"
#include "desktop.h"
#include "fake_page.h"
#include "loading.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/base/timeout_scale.h"
#include "tarnwick/webgpu/testing.h"
#include "x_window.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::TempDir;

using testing_support::FakePage;

std::string status_call(std::string_view what, std::string_view much, double share) {
  return "window.ui&&window.ui.stream&&window.ui.stream(" + scene::loading_json(what, much, share) + ")";
}

TEST(GameWindow, TakesItsSizeInPixelsAndATrialStaysOffScreen) {
  TARNWICK_REQUIRE_DISPLAY();
  auto loop = EventLoop::start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  options::ViewerOptions options;
  options.width = 800;
  options.height = 600;
  options.trial = "trial";
  auto made = create_window(*loop, options);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->window->inner_size(), (std::array<std::uint32_t, 2>{800, 600}));
  EXPECT_EQ(made->window->title(), "Tarnwick");
  EXPECT_EQ(made->overlay, nullptr);
  int x = 0, y = 0;
  SDL_GetWindowPosition(made->window->sdl(), &x, &y);
  EXPECT_EQ(x, devices::TRIAL_WINDOW_POSITION);
  EXPECT_EQ(y, devices::TRIAL_WINDOW_POSITION);
  EXPECT_NE(SDL_GetWindowFlags(made->window->sdl()) & SDL_WINDOW_SKIP_TASKBAR, 0u);
}

// The game window is made hidden, for the App to show once it answers;
// shown, the X server fills it with the backdrop though nothing drew it,
// until the backdrop is taken away.
TEST(GameWindow, IsMadeHiddenAndShowsItsBackdropWithNothingDrawn) {
  TARNWICK_REQUIRE_DISPLAY();
  auto loop = EventLoop::start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  options::ViewerOptions options;
  options.width = 64;
  options.height = 48;
  auto made = create_window(*loop, options);
  ASSERT_TRUE(made.has_value()) << made.error();
  Display* display = nullptr;
  const ::Window window = testing_support::x_window_of(*made->window, &display);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(testing_support::read_x_window(display, window), std::nullopt) << "on the screen before it was shown";

  made->window->show();
  std::optional<render::testing::Picture> shown;
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(5));
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    SDL_PumpEvents();
    shown = testing_support::read_x_window(display, window);
  }
  ASSERT_TRUE(shown.has_value()) << "never on the screen";
  const testing_support::MeanColour mean = testing_support::mean_colour(*shown, 0, 0, shown->width, shown->height);
  EXPECT_NEAR(mean.r, devices::BACKDROP[0], 1.0);
  EXPECT_NEAR(mean.g, devices::BACKDROP[1], 1.0);
  EXPECT_NEAR(mean.b, devices::BACKDROP[2], 1.0);
  EXPECT_TRUE(made->window->set_backdrop(std::nullopt));
}

// An App that waits for its maps, with the maps channel's sending end kept
// by the test.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webgpu::gpu_testing::missing_display().empty()) return;
    auto started = EventLoop::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    loop_.emplace(std::move(*started));
    options::ViewerOptions options;
    options.scene = dir_ / "maps" / "quarry.tarnwick";
    app_ = std::make_unique<App>(std::move(options), std::nullopt, std::nullopt, std::vector<std::string>{"https://maps.example"});
    app_->start_maps = [this](std::vector<std::string> sites, maps::MapsSender sender) {
      EXPECT_THAT(sites, ElementsAre("https://maps.example"));
      sender_.emplace(std::move(sender));
    };
  }
  // One pass of the loop; the loading page replaced by a fake.
  FakePage& start_with_page() {
    pump();
    EXPECT_TRUE(app_->loading.has_value());
    EXPECT_TRUE(sender_.has_value());
    auto page = std::make_unique<FakePage>();
    FakePage& ref = *page;
    app_->loading->overlay = std::move(page);
    return ref;
  }
  void pump() { loop_->pump(*app_, false); }
  void send(maps::MapsProgress::Progress progress) { sender_->send(maps::MapsProgress{std::move(progress)}); }
  void finish(bool all_here) { sender_->send(maps::MapsProgress{maps::MapsProgress::Finished{all_here}}); }
  std::string title() const { return app_->window->title(); }

  TempDir dir_;
  std::optional<EventLoop> loop_;
  std::unique_ptr<App> app_;
  std::optional<maps::MapsSender> sender_;
};

TEST_F(Loading, ProgressReachesTheTitleAndThePageOncePerPass) {
  TARNWICK_REQUIRE_DISPLAY();
  FakePage& page = start_with_page();
  pump();
  EXPECT_THAT(page.streamed, ElementsAre(R"({"map":{},"screen":"loading"})"));
  EXPECT_THAT(page.evals, ElementsAre(status_call("Checking the maps", "", 0.0)));
  EXPECT_EQ(title(), "Tarnwick");

  // Two messages in one pass: the last one shows, in one update.
  send({"quarry", 2'600'000, 10'000'000});
  send({"quarry", 5'200'000, 10'000'000});
  pump();
  EXPECT_EQ(title(), "Downloading quarry: 5 of 10 MB");
  EXPECT_EQ(page.evals.size(), 2u);
  EXPECT_EQ(page.evals.back(), status_call("Downloading quarry", "5 of 10 MB", 0.52));
  pump();
  EXPECT_EQ(page.evals.size(), 2u) << "nothing new, nothing sent";
  EXPECT_EQ(page.streamed.size(), 2u) << "each update carries the loading screen";

  // A page that loads again gets the screen and the latest status again.
  page.inbox = {"key KeyW 1", "hello"};
  pump();
  EXPECT_EQ(page.streamed.size(), 3u);
  EXPECT_EQ(page.evals.back(), status_call("Downloading quarry", "5 of 10 MB", 0.52));

  // Nothing to download at all is all downloaded.
  send({"ridge", 0, 0});
  pump();
  EXPECT_EQ(page.evals.back(), status_call("Downloading ridge", "0 of 0 MB", 1.0));
  // Polled every 50 ms while loading.
  EXPECT_FALSE(loop_->exiting());
}

TEST_F(Loading, TheSceneIsOpenedOnlyAfterFourTenthsOfASecondAndItsAbsenceShown) {
  TARNWICK_REQUIRE_DISPLAY();
  FakePage& page = start_with_page();
  pump();
  tarnwick::CapturedStderr captured;
  finish(false);
  pump();
  std::string log = captured.end();
  EXPECT_THAT(log, HasSubstr("WARN  tarnwick_viewer::desktop::native] maps: not all of the maps are here\n"));
  EXPECT_EQ(title(), "Loading");
  EXPECT_EQ(page.evals.back(), status_call("Loading", "", 0.0));
  ASSERT_TRUE(app_->loading->finished.has_value());
  EXPECT_FALSE(app_->loading->failure.has_value()) << "opened before 0.4 s had passed";

  app_->loading->finished = Clock::now() - std::chrono::milliseconds(450);
  captured.begin();
  pump();
  log = captured.end();
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] "));
  EXPECT_EQ(title(), MAPS_FAILED_TITLE);
  EXPECT_EQ(app_->loading->failure, std::string(NO_MAPS_TEXT));
  pump();
  EXPECT_EQ(page.evals.back(), "window.ui&&window.ui.stuck&&window.ui.stuck(\"" + std::string(NO_MAPS_TEXT) + "\")");
  // With a page the loop goes on, and a reloaded page is told again. It is
  // the run's error all the same, told already.
  EXPECT_FALSE(loop_->exiting());
  EXPECT_EQ(app_->start_failure, std::string(NO_MAPS_TEXT));
  EXPECT_TRUE(common::told(NO_MAPS_TEXT));
  page.inbox = {"hello"};
  const std::size_t evals = page.evals.size();
  pump();
  EXPECT_EQ(page.evals.size(), evals + 1);
  EXPECT_THAT(page.evals.back(), HasSubstr("window.ui.stuck("));
}

TEST_F(Loading, AnUnreadableSceneShowsItsOwnError) {
  TARNWICK_REQUIRE_DISPLAY();
  fs::create_directories(app_->options.scene.parent_path());
  std::ofstream(app_->options.scene, std::ios::binary) << "not a scene";
  start_with_page();
  finish(true);
  pump();
  app_->loading->finished = Clock::now() - std::chrono::seconds(1);
  tarnwick::CapturedStderr captured;
  pump();
  (void)captured.end();
  ASSERT_TRUE(app_->loading->failure.has_value());
  EXPECT_NE(*app_->loading->failure, NO_MAPS_TEXT);
  EXPECT_FALSE(app_->loading->failure->empty());
}

// Without a page the failure is the run's error: the loop ends, and the
// program's main shows it (the App shows no box of its own).
TEST(LoadingWithoutAPage, TheFailureIsTheRunsErrorAndTheLoopEnds) {
  TARNWICK_REQUIRE_DISPLAY();
  const auto outcome = testing_support::in_child([] {
    TempDir game;
    testing_support::write_file(game / "game.txt", "title Quarry Trials\n");
    if (!start::find_game_txt(game.path())) return 2;  // the box shows whatever the streams
    std::vector<std::string> boxes;
    common::set_message_box_sink([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + ": " + text); });
    auto loop = EventLoop::start();
    if (!loop) return 3;
    App app(options::ViewerOptions{}, std::nullopt, std::nullopt, {"https://maps.example"});
    std::optional<maps::MapsSender> sender;
    app.start_maps = [&](std::vector<std::string>, maps::MapsSender s) { sender.emplace(std::move(s)); };
    loop->pump(app, false);
    if (!sender || !app.loading) return 4;
    sender->send(maps::MapsProgress{maps::MapsProgress::Finished{true}});
    loop->pump(app, false);
    app.loading->finished = Clock::now() - std::chrono::seconds(1);
    loop->pump(app, false);
    if (!loop->exiting()) return 5;
    if (app.start_failure != std::string(NO_MAPS_TEXT) || !boxes.empty()) return 6;
    return 0;
  });
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

// While a renderer is made, the title and the page show "Loading" until a
// count is told, then each count as a first start tells them: its shaders
// as their passes are made (the total growing), its sky's bake, then the
// shaders to the end. Each count is sent once; the stage's own words and
// figures, over one bar for the whole making that never goes back.
TEST(StartCountShown, OneBarForTheShadersAndTheSkyBakeOnlyGrows) {
  TARNWICK_REQUIRE_DISPLAY();
  auto loop = EventLoop::start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  auto made = create_window(*loop, options::ViewerOptions{});
  ASSERT_TRUE(made.has_value()) << made.error();
  devices::Window& window = *made->window;
  FakePage page;
  LoadingShown shown;
  using Stage = StartCount::Stage;
  const auto count = [](Stage stage, StartCount::Steps shaders, StartCount::Steps sky) {
    return StartCount{stage, shaders, sky};
  };
  const struct {
    std::optional<StartCount> count;
    std::string title;
    std::string status;
  } steps[] = {
      {std::nullopt, "Loading", status_call("Loading", "", 0.0)},
      {count(Stage::Compiling, {37, 51}, {}), "compiling shaders: 37 of 51",
       status_call("Compiling shaders", "37 of 51", 37.0 / 51.0)},
      // More passes made: more shaders to count. The bar holds.
      {count(Stage::Compiling, {38, 70}, {}), "compiling shaders: 38 of 70",
       status_call("Compiling shaders", "38 of 70", 37.0 / 51.0)},
      {count(Stage::Baking, {38, 70}, {0, 5}), "baking the sky: 0 of 5",
       status_call("Baking the sky", "0 of 5", 37.0 / 51.0)},
      {count(Stage::Baking, {38, 70}, {5, 5}), "baking the sky: 5 of 5",
       status_call("Baking the sky", "5 of 5", 37.0 / 51.0)},
      {count(Stage::Compiling, {60, 70}, {5, 5}), "compiling shaders: 60 of 70",
       status_call("Compiling shaders", "60 of 70", 65.0 / 75.0)},
      {count(Stage::Compiling, {70, 70}, {5, 5}), "compiling shaders: 70 of 70",
       status_call("Compiling shaders", "70 of 70", 1.0)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.title);
    show_loading(window, &page, step.count, shown, "");
    EXPECT_EQ(window.title(), step.title);
    ASSERT_FALSE(page.evals.empty());
    EXPECT_EQ(page.evals.back(), step.status);
    // Told once: the same count again sends nothing.
    const std::size_t sent = page.evals.size();
    show_loading(window, &page, step.count, shown, "");
    EXPECT_EQ(page.evals.size(), sent);
  }
}

TEST(AppEvents, NothingMovesTheCameraOrTakesTheMouseBeforeAScene) {
  App app(options::ViewerOptions{}, std::nullopt, std::nullopt, {});
  // A loop is needed only for its control; no event here reaches SDL.
  TARNWICK_REQUIRE_DISPLAY();
  auto loop = EventLoop::start();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  app.dispatch_event(RawMouseMotion{40.0, -10.0}, *loop);
  EXPECT_EQ(app.look, glm::vec2(0.0f));
  grab_mouse(app, true);
  EXPECT_FALSE(app.mouse_grabbed);

  // The hour key has no scene to act on.
  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("KeyT"), true, false}}, *loop);
  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("KeyT"), false, false}}, *loop);
  EXPECT_FALSE(app.options.clock.has_value());

  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("KeyW"), true, false}}, *loop);
  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("ShiftLeft"), true, false}}, *loop);
  EXPECT_EQ(app.held.size(), 2u);
  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("ShiftLeft"), false, false}}, *loop);
  EXPECT_EQ(app.held.size(), 1u);
  app.dispatch_event(Suspended{}, *loop);
  EXPECT_TRUE(app.held.empty());
  EXPECT_TRUE(app.suspended);
  app.dispatch_event(WindowEvent{KeyInput{*devices::key_of_name("KeyA"), true, false}}, *loop);
  app.dispatch_event(WindowEvent{Focused{false}}, *loop);
  EXPECT_TRUE(app.held.empty());
}

}  // namespace
}  // namespace tarnwick::viewer::app
