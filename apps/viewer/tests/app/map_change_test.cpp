// A map change in the App, on an X server of its own: the new map's
// renderer is made on a thread of its own while the window answers and
// shows the loading screen, the old scene stays until it is made, a resize
// meanwhile is taken up at its end, a close during it saves the profile, an
// App dropped during it ends cleanly, and a missing map names its file once
// in the log and is told to the player.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "child.h"
#include "fake_page.h"
#include "requests.h"
#include "scene_file.h"
#include "shown_app.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/webgpu/testing.h"
#include "ui_messages.h"
#include "x_server.h"
#include "x_window.h"

// Last: Xlib's macros.
#include "colour_scene.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::save_scene;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr std::uint32_t MAP_WINDOW_SIZE = 64;

// The blue of the shown scene's ground: which of the two maps it is.
float ground_blue(const App& app) {
  return std::get<asset::SceneFile>(app.scene->scene).index.materials[0].base_color[2];
}

// The page, counting how often it was painted into the window alone.
class PaintedPage : public testing_support::FakePage {
 public:
  void present_alone() override { ++painted; }
  int painted = 0;
};

// Holds a renderer's making, made and not yet handed over, until released.
class MakingHeld {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
};

// The red map shown and played with the menus, whose world also has a blue
// map and one whose file is missing; the profile names the map that "do
// start" on the title screen goes to.
class MapChangeInTheWindow : public ::testing::Test {
 protected:
  // The profile is written in the working folder.
  void SetUp() override { fs::current_path(dir_.path()); }
  void TearDown() override {
    // The App waits for its making thread as it goes.
    held_->release();
    testing_support::close_app(loop_, app_);
    fs::current_path(here_);
  }
  // The next renderer's making stays under way until released.
  void hold_the_making() {
    app_->hold_making = [held = held_] { held->wait(); };
  }

  void show(std::string_view profile_map) {
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 0);
    save_scene(dir_ / "red.tarnwick", testing_support::one_colour({1.0f, 0.02f, 0.02f}));
    save_scene(dir_ / "blue.tarnwick", testing_support::one_colour({0.02f, 0.02f, 1.0f}));
    options::ViewerOptions options;
    options.width = MAP_WINDOW_SIZE;
    options.height = MAP_WINDOW_SIZE;
    options.play = true;
    options.scene = dir_ / "red.tarnwick";
    const auto map = [&](std::string name) {
      return menus::shell::MapEntry{name, (dir_ / (name + ".tarnwick")).string(), name, "", "", ""};
    };
    menus::shell::Shell menus({map("red"), map("blue"), map("gone")}, "red", fmt::format("map {}\n", profile_map));
    auto opened = scene::check_maps(false, options.scene);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    const std::string log = testing_support::show_app(loop_, app_, std::move(options), std::move(menus),
                                                      std::get<asset::SceneFile>(std::move(opened->scene)));
    if (!app_ || !app_->view) {
      if (webgpu::gpu_testing::in_ci()) FAIL() << log;
      GTEST_SKIP() << "no GPU window here: " << log;
    }
    ASSERT_TRUE(app_->view->play.has_value()) << log;
    auto page = std::make_unique<PaintedPage>();
    page_ = page.get();
    app_->view->overlay = std::move(page);
  }

  // The page starts the profile's map; frames run until the change is under
  // way or the request is gone (carried out or failed). A frame slower than
  // the change's delay, as on a loaded machine, takes the request in the
  // frame that asked for it.
  void ask_for_the_profiles_map() {
    page_->inbox = {"do start"};
    loop_->pump(*app_, false);
    const auto deadline = Clock::now() + scaled_timeout(30s);
    while (app_->pending_map && Clock::now() < deadline) loop_->pump(*app_, false);
    ASSERT_FALSE(app_->pending_map.has_value()) << "the change never began";
  }

  // Runs the loop as the program does until the change is over.
  void wait_for_the_change() {
    const auto deadline = Clock::now() + scaled_timeout(120s);
    while (app_->changing && !loop_->exiting() && Clock::now() < deadline) loop_->pump(*app_, true);
    ASSERT_FALSE(app_->changing.has_value()) << "the change is not over";
  }

  // The window once a few frames have drawn and the server gives it back;
  // an empty picture when it never does.
  render::testing::Picture drawn() {
    for (int frame = 0; frame < 4; ++frame) loop_->pump(*app_, false);
    Display* display = nullptr;
    const ::Window window = testing_support::x_window_of(*app_->window, &display);
    const auto deadline = Clock::now() + scaled_timeout(10s);
    for (;;) {
      std::optional<render::testing::Picture> now = testing_support::read_x_window(display, window);
      if (now || Clock::now() > deadline) return now.value_or(render::testing::Picture{});
      loop_->pump(*app_, false);
    }
  }

  const fs::path here_ = fs::current_path();
  TempDir dir_;
  testing_support::XServer x_;
  std::optional<EventLoop> loop_;
  std::unique_ptr<App> app_;
  PaintedPage* page_ = nullptr;
  std::shared_ptr<MakingHeld> held_ = std::make_shared<MakingHeld>();
};

TEST_F(MapChangeInTheWindow, TheNewRendererIsMadeApartWhileTheLoadingScreenShowsAndAResizeIsTakenUpAfter) {
  show("blue");
  if (IsSkipped() || HasFatalFailure()) return;
  SceneView& view = *app_->view;
  const WGPUDevice device = view.context.device.get();
  const WGPUSurface surface = view.surface->get();
  const render::Renderer* red_renderer = &view.renderer->renderer;
  EXPECT_TRUE(red_renderer->has_targets());

  hold_the_making();
  ask_for_the_profiles_map();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_->changing.has_value());
  EXPECT_EQ(app_->options.scene, dir_ / "blue.tarnwick");
  // A resize while the renderer is made, as the window manager sends it.
  SDL_SetWindowSize(app_->window->sdl(), 2 * MAP_WINDOW_SIZE, MAP_WINDOW_SIZE);

  // Under way (held so): the old scene, renderer and play stay, no frame
  // runs, and the loading screen shows in the title and the page, painted
  // into the window. The old renderer's frame targets are let go, so that
  // the new renderer's do not come on top of them.
  const float run_before = view.clocks.run;
  for (int pass = 0; pass < 3; ++pass) loop_->pump(*app_, true);
  ASSERT_TRUE(app_->changing.has_value());
  EXPECT_EQ(&view.renderer->renderer, red_renderer);
  EXPECT_FALSE(red_renderer->has_targets());
  EXPECT_LT(ground_blue(*app_), 0.5f);
  EXPECT_EQ(view.clocks.run, run_before) << "a frame ran during the change";
  EXPECT_THAT(app_->window->title(),
              ::testing::AnyOf("Loading", HasSubstr("baking the sky"), HasSubstr("compiling shaders")));
  ASSERT_FALSE(page_->evals.empty());
  EXPECT_THAT(page_->evals.back(), HasSubstr("\"busy\":true"));
  EXPECT_GT(page_->painted, 0);

  held_->release();
  wait_for_the_change();
  if (HasFatalFailure()) return;
  EXPECT_NE(&view.renderer->renderer, red_renderer);
  EXPECT_GT(ground_blue(*app_), 0.5f);
  EXPECT_EQ(view.context.device.get(), device);
  EXPECT_EQ(view.surface->get(), surface);
  EXPECT_EQ(app_->shell->current_map, "blue");
  ASSERT_TRUE(view.play.has_value());
  // Frames run again, and the first hands the page back to the menus.
  const render::testing::Picture shown = drawn();
  EXPECT_GT(view.clocks.run, run_before);
  EXPECT_EQ(page_->evals.back(), menus::overlay::status_script("null"));
  // The new size, drawn blue.
  EXPECT_EQ(view.config.width, 2 * MAP_WINDOW_SIZE);
  ASSERT_EQ(shown.width, 2 * MAP_WINDOW_SIZE);
  ASSERT_EQ(shown.height, MAP_WINDOW_SIZE);
  const testing_support::MeanColour blue =
      testing_support::mean_colour(shown, 8, 8, 2 * MAP_WINDOW_SIZE - 8, MAP_WINDOW_SIZE - 8);
  EXPECT_GT(blue.b, blue.r + 60) << blue.r << " " << blue.g << " " << blue.b;
}

// The weather and hour keys act on the map on screen: not on the one a
// change is leaving, from the moment it is asked for until the new one is
// shown.
TEST_F(MapChangeInTheWindow, TheWeatherAndHourKeysWaitForTheNewMap) {
  show("blue");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(app_->view->play->game.player_kind(), 2) << "no player: C and T act when the scene is shown";
  const auto strike = [&](std::string_view name) {
    const devices::KeyCode code = *devices::key_of_name(name);
    app_->dispatch_event(WindowEvent{KeyInput{code, true, false}}, *loop_);
    app_->dispatch_event(WindowEvent{KeyInput{code, false, false}}, *loop_);
  };
  const auto unchanged = [&](const char* when) {
    SCOPED_TRACE(when);
    strike("KeyC");
    strike("KeyT");
    EXPECT_EQ(app_->weather_index, 0u);
    EXPECT_FALSE(app_->options.clock.has_value());
  };

  hold_the_making();
  tarnwick::CapturedStderr captured;
  // The page's start taken and the menus' requests carried out as a frame
  // does, and no frame after them: the change is asked for and can't have
  // begun, however slow the machine.
  menus::shell::handle_page_message(*app_->shell, "do start", app_->view->play->input);
  carry_out_requests(*app_, std::exchange(app_->shell->commands, {}));
  ASSERT_TRUE(app_->pending_map.has_value()) << "the start asked for no map change";
  ASSERT_FALSE(app_->changing.has_value());
  unchanged("asked for");
  const auto deadline = Clock::now() + scaled_timeout(30s);
  while (app_->pending_map && Clock::now() < deadline) loop_->pump(*app_, false);
  ASSERT_TRUE(app_->changing.has_value());
  unchanged("under way");
  const std::string during = captured.end();
  EXPECT_THAT(during, ::testing::Not(HasSubstr("] weather: "))) << during;
  EXPECT_THAT(during, ::testing::Not(HasSubstr("] time "))) << during;

  held_->release();
  wait_for_the_change();
  if (HasFatalFailure()) return;
  strike("KeyC");
  strike("KeyT");
  EXPECT_EQ(app_->weather_index, 1u);
  ASSERT_TRUE(app_->options.clock.has_value());
  EXPECT_EQ(app_->options.clock->hour, 10.0f);
}

TEST_F(MapChangeInTheWindow, ACloseDuringTheChangeSavesTheProfileAndTheAppThenEndsCleanly) {
  // While the renderer is made (held so), and once it is made but not yet
  // taken by the loop.
  for (const bool under_way : {true, false}) {
    SCOPED_TRACE(under_way ? "closed while the renderer was made" : "closed once it was made, before it was taken");
    held_ = std::make_shared<MakingHeld>();
    show("blue");
    if (IsSkipped() || HasFatalFailure()) return;
    if (under_way) {
      hold_the_making();
    } else {
      held_->release();
    }
    ask_for_the_profiles_map();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_->changing.has_value());
    if (!under_way) {
      const auto deadline = Clock::now() + scaled_timeout(120s);
      while (!making_finished(app_->changing->making) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(making_finished(app_->changing->making), !under_way);

    app_->dispatch_event(WindowEvent{CloseRequested{}}, *loop_);
    EXPECT_TRUE(loop_->exiting());
    EXPECT_EQ(loop_->end_reason(), "the window was closed");
    EXPECT_THAT(testing_support::read_file(dir_ / "save" / "profile.txt"), HasSubstr("map blue\n"));
    // The App goes while its renderer is made (or just made and not taken):
    // it waits for the thread, and the surface goes before the device.
    held_->release();
    testing_support::close_app(loop_, app_);
    fs::remove_all(dir_ / "save");
  }
}

TEST_F(MapChangeInTheWindow, AMissingMapNamesItsFileOnceAndKeepsTheOldScene) {
  show("gone");
  if (IsSkipped() || HasFatalFailure()) return;
  const render::Renderer* red_renderer = &app_->view->renderer->renderer;
  tarnwick::CapturedStderr captured;
  ask_for_the_profiles_map();
  const std::string log = captured.end();
  if (HasFatalFailure()) return;
  const std::string gone = (dir_ / "gone.tarnwick").string();
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] " + gone + ": No such file or directory\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(gone + ": " + gone)));
  EXPECT_FALSE(app_->changing.has_value());
  EXPECT_EQ(&app_->view->renderer->renderer, red_renderer);
  EXPECT_LT(ground_blue(*app_), 0.5f);
  EXPECT_EQ(app_->options.scene, dir_ / "red.tarnwick");
  EXPECT_EQ(app_->shell->current_map, "red");
  // The old scene goes on drawing.
  const render::testing::Picture shown = drawn();
  ASSERT_EQ(shown.width, MAP_WINDOW_SIZE);
  const testing_support::MeanColour red =
      testing_support::mean_colour(shown, 8, 8, MAP_WINDOW_SIZE - 8, MAP_WINDOW_SIZE - 8);
  EXPECT_GT(red.r, red.b + 60);
}

// The alert of the first state document the page got after `from` that
// carries one; empty when none did.
std::string alert_sent(const PaintedPage& page, std::size_t from) {
  for (std::size_t i = from; i < page.streamed.size(); ++i) {
    const nlohmann::json doc = nlohmann::json::parse(page.streamed[i], nullptr, false);
    if (doc.is_object() && doc.contains("alert")) return doc["alert"].get<std::string>();
  }
  return "";
}

// A change that fails is told to the player, in the game's words, on the
// page over the screen they are put back on, each time it fails.
TEST_F(MapChangeInTheWindow, AFailedChangeIsToldToThePlayerOnThePage) {
  show("gone");
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path gone = dir_ / "gone.tarnwick";
  const struct {
    const char* what;
    std::function<void()> before;
    std::string words;
  } cases[] = {
      {"missing", [] {}, "gone could not be opened: its map is not on this computer. You are still on red."},
      {"missing, where the game fetches its maps", [&] { app_->map_sites = {"https://maps.example/"}; },
       "gone could not be opened: its map is not on this computer. Open the game again and it downloads it. You "
       "are still on red."},
      {"damaged", [&] { std::ofstream(gone, std::ios::binary) << "not a scene at all"; },
       "gone could not be opened: its map file could not be read ("},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const std::size_t sent = page_->streamed.size();
    if (first) {
      ask_for_the_profiles_map();
    } else {
      // From the heads-up display the failed change put the player on.
      app_->shell->start_map("gone", false);
      loop_->pump(*app_, false);
      const auto deadline = Clock::now() + scaled_timeout(30s);
      while (app_->pending_map && Clock::now() < deadline) loop_->pump(*app_, false);
    }
    first = false;
    if (HasFatalFailure()) return;
    ASSERT_FALSE(app_->changing.has_value());
    // The next frame sends it.
    const auto deadline = Clock::now() + scaled_timeout(30s);
    while (alert_sent(*page_, sent).empty() && Clock::now() < deadline) loop_->pump(*app_, false);
    const std::string alert = alert_sent(*page_, sent);
    EXPECT_THAT(alert, ::testing::StartsWith(c.words));
    EXPECT_THAT(alert, ::testing::EndsWith(". You are still on red."));
    // Any other failure says which file, as the log does.
    if (std::string_view(c.what) == "damaged") {
      EXPECT_THAT(alert, HasSubstr("gone.tarnwick: "));
    }
    EXPECT_EQ(app_->shell->current_map, "red");
    EXPECT_EQ(app_->shell->screen, menus::shell::Screen::Drive);
    EXPECT_LT(ground_blue(*app_), 0.5f);
  }
}

// Without a page the window's title tells it, and holds it past the frame
// rate's next title.
TEST_F(MapChangeInTheWindow, AFailedChangeIsToldInTheTitleWithoutAPage) {
  show("gone");
  if (IsSkipped() || HasFatalFailure()) return;
  app_->view->overlay.reset();
  page_ = nullptr;
  const std::string words = "gone could not be opened: its map is not on this computer. You are still on red.";
  app_->shell->start_map("gone", false);
  loop_->pump(*app_, false);
  auto deadline = Clock::now() + scaled_timeout(30s);
  while (app_->pending_map && Clock::now() < deadline) loop_->pump(*app_, false);
  ASSERT_FALSE(app_->pending_map.has_value()) << "the change was never tried";
  const Clock::time_point told = Clock::now();
  EXPECT_EQ(app_->window->title(), words);
  // A second of frames: the frame rate's title is due twice meanwhile.
  const float run = app_->view->clocks.run;
  deadline = Clock::now() + scaled_timeout(30s);
  while (app_->view->clocks.run < run + 1.0f && Clock::now() < deadline) loop_->pump(*app_, false);
  ASSERT_GE(app_->view->clocks.run, run + 1.0f);
  // (A machine too loaded for a second of frames in the time it is shown
  // can't show the hold.)
  if (Clock::now() - told < FAILED_CHANGE_SHOWN) {
    EXPECT_EQ(app_->window->title(), words);
  }
  // Once its time is up the frame's titles come back.
  deadline = Clock::now() + FAILED_CHANGE_SHOWN + scaled_timeout(30s);
  while (app_->window->title() == words && Clock::now() < deadline) loop_->pump(*app_, false);
  EXPECT_THAT(app_->window->title(), ::testing::StartsWith("Tarnwick | "));
  EXPECT_GE(Clock::now() - told, FAILED_CHANGE_SHOWN - 1s) << "the title came back before its time";
}

struct WordsCase {
  FailedChange failed;
  std::string words;
};

TEST(FailedChangeWords, SayWhatFailedAndWhereThePlayerIs) {
  const std::vector<WordsCase> cases = {
      {{"Red Ridge", "The Hub", true, false, "x"},
       "Red Ridge could not be opened: its map is not on this computer. You are still on The Hub."},
      {{"Red Ridge", "The Hub", true, true, "x"},
       "Red Ridge could not be opened: its map is not on this computer. Open the game again and it downloads it. "
       "You are still on The Hub."},
      {{"Red Ridge", std::nullopt, false, true, "ridge.tarnwick: the file is shorter than its header"},
       "Red Ridge could not be opened: its map file could not be read (ridge.tarnwick: the file is shorter than its "
       "header)."},
  };
  for (const WordsCase& c : cases) EXPECT_EQ(failed_change_words(c.failed), c.words);
}

}  // namespace
}  // namespace tarnwick::viewer::app
