// Scenes shown in a real window on the X server (Xvfb under the test
// command) and drawn on the GPU through the window's surface: what the
// window shows, read back from the server, and pictures taken in place of
// presenting.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <array>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "app.h"
#include "child.h"
#include "fake_page.h"
#include "capture.h"
#include "frame_size_log.h"
#include "nugget.h"
#include "play.h"
#include "run.h"
#include "scene_file.h"
#include "shown_app.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"
#include "x_window.h"

// Last: Xlib's macros.
#include "colour_scene.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
namespace writer = asset::testing;
using render::testing::Picture;
using testing_support::AGAIN;
using testing_support::count_of;
using testing_support::mean_colour;
using testing_support::MeanColour;
using testing_support::TempDir;
using testing_support::add_square;
using testing_support::one_colour;
using testing_support::save_scene;
using testing_support::x_window_of;

constexpr std::uint32_t WINDOW_SIZE = 64;

// Seen from straight above: red on the left of the picture, blue on the
// right.
asset::SceneFile red_and_blue() {
  asset::SceneFile scene;
  add_square(scene, {1.0f, 0.02f, 0.02f}, -10.0f, 0.0f, 20.0f);
  add_square(scene, {0.02f, 0.02f, 1.0f}, 10.0f, 0.0f, 20.0f);
  scene.index.starting_view = asset::StartingView{{0.0f, 12.0f, 0.0f}, 0.0f, -1.5f};
  return scene;
}

// The App with its scene on screen, on an X server of its own so that no
// other test's window covers it; a skip (a failure under CI=true) without a
// GPU.
class WindowedScene : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::close_app(loop_, app_);
    if (left_) fs::current_path(*left_);
  }
  void show(asset::SceneFile scene, options::ViewerOptions options = {}, std::optional<menus::shell::Shell> menus = std::nullopt) {
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 0);
    options.width = WINDOW_SIZE;
    options.height = WINDOW_SIZE;
    log_ = testing_support::show_app(loop_, app_, std::move(options), std::move(menus), std::move(scene));
    const std::string& log = log_;
    if (!app_ || !app_->view) {
      if (webgpu::gpu_testing::in_ci()) FAIL() << log;
      GTEST_SKIP() << "no GPU window here: " << log;
    }
  }
  // Shows the world in the test's folder as the program started there with
  // `args` would: the maps' scene paths are the world file's, from the
  // working folder, where the profile is read and written too. The test
  // stays in that folder until it ends.
  void show_world(const std::vector<std::string>& args) {
    auto options = options::parse_options(args);
    ASSERT_TRUE(options.has_value()) << options.error();
    left_ = fs::current_path();
    fs::current_path(dir_.path());
    auto menus = start::load_world(*options);
    ASSERT_TRUE(menus.has_value()) << menus.error();
    auto opened = scene::check_maps(false, options->scene);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    show(std::get<asset::SceneFile>(std::move(opened->scene)), std::move(*options), std::move(*menus));
  }
  // Runs frames until the window shows a settled picture: after eight
  // frames, two reads within a golden's tolerance of each other, or the last
  // after ten seconds (stretched by the timeout scale); none when no read
  // came back. The first frames of a new renderer do its one-off work, which
  // a sanitized build on a busy machine takes most of a minute over, so they
  // are not counted in the ten seconds.
  Picture settled() {
    Display* display = nullptr;
    const ::Window window = x_window_of(*app_->window, &display);
    const auto first_frames_end = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(60));
    for (int frame = 0; frame < 8 && std::chrono::steady_clock::now() < first_frames_end; ++frame) {
      loop_->pump(*app_, false);
    }
    std::optional<Picture> last;
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
      loop_->pump(*app_, false);
      std::optional<Picture> now = testing_support::read_x_window(display, window);
      if (now && last && now->rgba.size() == last->rgba.size() &&
          render::testing::difference(*now, *last, 6).pixels_off <= WINDOW_SIZE * WINDOW_SIZE / 100) {
        last = std::move(now);
        break;
      }
      if (now) last = std::move(now);
    }
    return last.value_or(Picture{});
  }

  // The window made this size at the screen's corner, and passes run until
  // the App has seen it and drawn a few frames.
  void resize(std::uint32_t width, std::uint32_t height) {
    SDL_SetWindowPosition(app_->window->sdl(), 0, 0);
    SDL_SetWindowSize(app_->window->sdl(), static_cast<int>(width), static_cast<int>(height));
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(10));
    while (app_->window->inner_size() != std::array{width, height} && std::chrono::steady_clock::now() < deadline) {
      loop_->pump(*app_, false);
    }
    ASSERT_EQ(app_->window->inner_size(), (std::array{width, height}));
    for (int frame = 0; frame < 3; ++frame) loop_->pump(*app_, false);
  }

  TempDir dir_;
  // The log of the start.
  std::string log_;
  // The working folder before show_world, taken back at the end.
  std::optional<fs::path> left_;
  testing_support::XServer x_;
  std::optional<EventLoop> loop_;
  std::unique_ptr<App> app_;
};

TEST_F(WindowedScene, TheWindowShowsTheSceneWithRedAndBlueInPlace) {
  show(red_and_blue());
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(app_->view->config.format, devices::non_srgb_twin(app_->view->config.format)) << "configured without sRGB";
  const Picture shown = settled();
  ASSERT_EQ(shown.width, WINDOW_SIZE);
  ASSERT_EQ(shown.height, WINDOW_SIZE);
  const MeanColour left = mean_colour(shown, 4, 16, 28, 48), right = mean_colour(shown, 36, 16, 60, 48);
  EXPECT_GT(left.r, left.b + 60) << "left " << left.r << " " << left.g << " " << left.b;
  EXPECT_GT(right.b, right.r + 60) << "right " << right.r << " " << right.g << " " << right.b;
}

// Limits of a small GPU, so that a window past them stays cheap to draw:
// textures of at most 4096 pixels a side, and buffers that hold the
// visibility of at most 524,288 pixels (and a map's pages and nugget slots).
WGPULimits small_gpu() {
  WGPULimits limits = WGPU_LIMITS_INIT;
  limits.maxTextureDimension2D = 4096;
  limits.maxStorageBufferBindingSize = 2ull << 20;
  return limits;
}

// A --scale past the GPU's limits starts all the same, at the largest scale
// that fits, and says so.
TEST_F(WindowedScene, AScalePastTheGpusLimitsStartsAtTheLargestThatFits) {
  options::ViewerOptions options;
  options.limits = small_gpu();
  options.render.render_scale = 1000.0f;
  show(red_and_blue(), std::move(options));
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_FALSE(app_->start_failure.has_value());
  const SceneView& view = *app_->view;
  EXPECT_EQ(view.config.width, WINDOW_SIZE);
  EXPECT_EQ(view.config.height, WINDOW_SIZE);
  // At most 524,288 pixels: 724 x 724, at a scale of the square root of 128.
  EXPECT_NEAR(view.render_scale, std::sqrt(128.0f), 1e-4f);
  EXPECT_TRUE(view.fitted);
  EXPECT_EQ(view.renderer->renderer.frame_uniform().viewport, glm::vec2(724.0f, 724.0f));
  EXPECT_EQ(count_of(log_, "WARN  tarnwick_viewer::desktop::native] the game renders at most 4096 pixels a side on this GPU, "
                           "not 64000x64000 (64x64 at --scale 1000): frames are rendered at 724x724 (scale 11.3) and drawn "
                           "at 64x64, scaled to the window\n"),
            1u)
      << log_;
  const Picture shown = settled();
  ASSERT_EQ(shown.width, WINDOW_SIZE);
  const MeanColour left = mean_colour(shown, 4, 16, 28, 48), right = mean_colour(shown, 36, 16, 60, 48);
  EXPECT_GT(left.r, left.b + 60);
  EXPECT_GT(right.b, right.r + 60);
}

// Why and how a window of 600 x 480 at --scale 2 is fitted to the small GPU.
const std::string TOO_MANY_PIXELS =
    "the game renders at most 524288 pixels on this GPU, not 1200x960 (600x480 at --scale 2): frames are rendered at "
    "809x647 (scale 1.35) and drawn at 600x480";

// What the log says of frames fitted to the small GPU, from the reason on.
std::string fitted_line(std::string_view said) {
  return fmt::format("WARN  tarnwick_viewer::desktop::native] {}, scaled to the window\n", said);
}

// A window grown past what the GPU draws keeps drawing: its frames fitted
// to the limits (the log says once what they are and why), and the
// window's own again once it is back within them.
TEST_F(WindowedScene, AWindowGrownPastTheGpusLimitsKeepsDrawingItsFramesFitted) {
  struct Case {
    std::string name;
    float scale;
    std::array<std::uint32_t, 2> grown;  // the window
    std::array<std::uint32_t, 2> frame;  // its frames
    glm::vec2 rendered;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"too many pixels", 2.0f, {600, 480}, {600, 480}, {809, 647}, TOO_MANY_PIXELS},
      {"a side longer than the GPU's", 1.0f, {5000, 40}, {4096, 32}, {4096, 32},
       "the game needs pictures of at most 4096 pixels a side on this GPU, not 5000x40 (the window's size): frames "
       "are rendered at 4096x32 (scale 1) and drawn at 4096x32"},
      {"rendered longer than the GPU's side", 2.0f, {3000, 40}, {3000, 40}, {4096, 54},
       "the game renders at most 4096 pixels a side on this GPU, not 6000x80 (3000x40 at --scale 2): frames are "
       "rendered at 4096x54 (scale 1.37) and drawn at 3000x40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::ViewerOptions options;
    options.limits = small_gpu();
    options.render.render_scale = c.scale;
    show(red_and_blue(), std::move(options));
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_FALSE(app_->view->fitted);
    // The page is laid out at the frames' size, and the pointer reaches it
    // where it is on the frames.
    auto page = std::make_unique<testing_support::FakePage>();
    const testing_support::FakePage& seen = *page;
    app_->view->overlay = std::move(page);

    tarnwick::CapturedStderr captured;
    resize(c.grown[0], c.grown[1]);
    // Grown a little more: the frames stay fitted, and nothing more is said.
    resize(c.grown[0] + 8, c.grown[1]);
    resize(c.grown[0], c.grown[1]);
    const SceneView& view = *app_->view;
    EXPECT_TRUE(view.fitted);
    EXPECT_EQ(view.config.width, c.frame[0]);
    EXPECT_EQ(view.config.height, c.frame[1]);
    EXPECT_EQ(view.renderer->renderer.frame_uniform().viewport, c.rendered);
    EXPECT_EQ(seen.laid_out, (menus::overlay::Bounds{0, 0, c.frame[0], c.frame[1]}));
    app_->dispatch_event(WindowEvent{CursorMoved{c.grown[0] / 2.0, c.grown[1] / 2.0}}, *loop_);
    app_->dispatch_event(WindowEvent{MouseInput{devices::MouseButton::Left, true}}, *loop_);
    ASSERT_FALSE(seen.pointers.empty());
    EXPECT_EQ(seen.pointers.back(),
              fmt::format("down {} {} {}", c.frame[0] / 2.0, c.frame[1] / 2.0, app_->window->scale_factor()));
    if (c.grown[0] <= 640 && c.grown[1] <= 480) {
      // On the screen whole, the window shows red on the left and blue on
      // the right, once the frames of the new size have settled.
      Display* display = nullptr;
      const ::Window window = x_window_of(*app_->window, &display);
      const auto in_place = [&] {
        const std::optional<Picture> shown = testing_support::read_x_window(display, window);
        if (!shown || shown->width != c.grown[0]) return false;
        const MeanColour left = mean_colour(*shown, 40, 100, 260, 380), right = mean_colour(*shown, 340, 100, 560, 380);
        return left.r > left.b + 60 && right.b > right.r + 60;
      };
      const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(20));
      while (!in_place() && std::chrono::steady_clock::now() < deadline) loop_->pump(*app_, false);
      EXPECT_TRUE(in_place());
    }
    resize(WINDOW_SIZE, WINDOW_SIZE);
    const std::string log = captured.end();
    EXPECT_EQ(count_of(log, fitted_line(c.said)), 1u) << log;
    EXPECT_EQ(count_of(log, AGAIN), 1u) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_FALSE(app_->view->fitted);
    EXPECT_EQ(app_->view->render_scale, c.scale);
    EXPECT_EQ(app_->view->renderer->renderer.frame_uniform().viewport,
              glm::vec2(WINDOW_SIZE * c.scale, WINDOW_SIZE * c.scale));
    testing_support::close_app(loop_, app_);
  }
}

// A window grown past the GPU's limits while its scene starts (the
// renderer held, made and not handed over): the scene is shown fitted, said
// once, and drawn.
TEST_F(WindowedScene, AWindowGrownWhileItsSceneStartsIsShownFitted) {
  TARNWICK_REQUIRE_X_SERVER(x_);
  setenv("DISPLAY", x_.display().c_str(), 1);
  setenv("LP_NUM_THREADS", "2", 0);
  auto started = EventLoop::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  loop_.emplace(std::move(*started));
  options::ViewerOptions options;
  options.width = WINDOW_SIZE;
  options.height = WINDOW_SIZE;
  options.limits = small_gpu();
  options.render.render_scale = 2.0f;
  app_ = std::make_unique<App>(std::move(options), std::nullopt, scene::OpenedScene{red_and_blue()},
                               std::vector<std::string>{});
  std::promise<void> release;
  app_->hold_making = [held = release.get_future().share()] { held.wait(); };
  tarnwick::CapturedStderr captured;
  loop_->pump(*app_, false);
  if (!app_->starting) {
    const std::string log = captured.end();
    if (webgpu::gpu_testing::in_ci()) FAIL() << log;
    GTEST_SKIP() << "no GPU window here: " << log;
  }
  resize(600, 480);
  EXPECT_TRUE(app_->starting.has_value()) << "the start went on";
  release.set_value();
  while (app_->starting && !loop_->exiting()) loop_->pump(*app_, true);
  for (int frame = 0; frame < 3 && app_->view; ++frame) loop_->pump(*app_, false);
  const std::string log = captured.end();
  ASSERT_TRUE(app_->view.has_value()) << log;
  EXPECT_TRUE(app_->view->fitted);
  EXPECT_EQ(app_->view->config.width, 600u);
  EXPECT_EQ(app_->view->config.height, 480u);
  EXPECT_EQ(app_->view->renderer->renderer.frame_uniform().viewport, glm::vec2(809.0f, 647.0f));
  EXPECT_EQ(count_of(log, fitted_line(TOO_MANY_PIXELS)), 1u) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// A map change in a window past the GPU's limits: the new map's renderer
// is made for the fitted frames, and draws them.
TEST_F(WindowedScene, AMapChangeInAWindowPastTheLimitsDrawsTheNewMapFitted) {
  options::ViewerOptions options;
  options.limits = small_gpu();
  options.render.render_scale = 2.0f;
  show(one_colour({1.0f, 0.02f, 0.02f}), std::move(options));
  if (IsSkipped() || HasFatalFailure()) return;
  tarnwick::CapturedStderr captured;
  resize(600, 480);
  save_scene(dir_ / "blue.tarnwick", one_colour({0.02f, 0.02f, 1.0f}));
  const render::Renderer* old_renderer = &app_->view->renderer->renderer;
  const auto switched = switch_map(*app_, MapChange{(dir_ / "blue.tarnwick").string(), std::nullopt, 0.0f, 0.0f});
  const auto began = std::chrono::steady_clock::now();
  while (app_->changing && std::chrono::steady_clock::now() - began < scaled_timeout(std::chrono::seconds(600))) {
    loop_->pump(*app_, true);
  }
  for (int frame = 0; frame < 3; ++frame) loop_->pump(*app_, false);
  const std::string log = captured.end();
  ASSERT_TRUE(switched) << switched.error();
  ASSERT_FALSE(app_->changing.has_value()) << log;
  EXPECT_EQ(count_of(log, fitted_line(TOO_MANY_PIXELS)), 1u) << log;
  EXPECT_NE(&app_->view->renderer->renderer, old_renderer);
  EXPECT_EQ(app_->view->renderer->renderer.frame_uniform().viewport, glm::vec2(809.0f, 647.0f));
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  Display* display = nullptr;
  const ::Window window = x_window_of(*app_->window, &display);
  const auto blue = [&] {
    const std::optional<Picture> shown = testing_support::read_x_window(display, window);
    if (!shown || shown->width != 600u) return false;
    const MeanColour mean = mean_colour(*shown, 100, 100, 500, 380);
    return mean.b > mean.r + 60;
  };
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(20));
  while (!blue() && std::chrono::steady_clock::now() < deadline) loop_->pump(*app_, false);
  EXPECT_TRUE(blue());
}

// A machine without a GPU (here, asked for a back end this one lacks): the
// start fails, and the App keeps the cause as the run's error, for the
// program's main to tell (once: the App says nothing of it itself).
TEST_F(WindowedScene, AStartWithoutAGpuKeepsItsCause) {
  TARNWICK_REQUIRE_X_SERVER(x_);
  setenv("DISPLAY", x_.display().c_str(), 1);
  setenv(render::gpu::BACKEND_VARIABLE, "metal", 1);
  options::ViewerOptions options;
  options.width = WINDOW_SIZE;
  options.height = WINDOW_SIZE;
  const std::string log =
      testing_support::show_app(loop_, app_, std::move(options), std::nullopt, red_and_blue());
  unsetenv(render::gpu::BACKEND_VARIABLE);
  ASSERT_TRUE(app_);
  EXPECT_FALSE(app_->view.has_value());
  ASSERT_TRUE(app_->start_failure.has_value()) << log;
  EXPECT_THAT(*app_->start_failure, ::testing::StartsWith("no suitable GPU adapter: "));
  EXPECT_EQ(log.find(*app_->start_failure), std::string::npos) << log;
  EXPECT_EQ(loop_->end_reason(), "the scene could not start");
}

TEST_F(WindowedScene, APictureIsTheFrameWithRedAndBlueInPlace) {
  show(red_and_blue());
  if (IsSkipped() || HasFatalFailure()) return;
  const Picture shown = settled();
  const fs::path path = dir_ / "pictures" / "taken.png";
  app_->view->picture = path;
  tarnwick::CapturedStderr captured;
  loop_->pump(*app_, false);
  const std::string log = captured.end();
  EXPECT_THAT(log, ::testing::HasSubstr("INFO  tarnwick_viewer::desktop::native] a picture: " + path.string() + "\n"));
  EXPECT_FALSE(app_->view->picture.has_value());
  auto taken = render::testing::read_png(path);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  // The picture is the settled frame the window shows, red and blue where
  // the window has them.
  const auto difference = render::testing::difference(*taken, shown, 6);
  EXPECT_LE(difference.pixels_off, WINDOW_SIZE * WINDOW_SIZE / 100) << "largest difference " << int(difference.largest);
  const MeanColour left = mean_colour(*taken, 4, 16, 28, 48), right = mean_colour(*taken, 36, 16, 60, 48);
  EXPECT_GT(left.r, left.b + 60);
  EXPECT_GT(right.b, right.r + 60);
}

TEST_F(WindowedScene, AMapChangeAskedForByThePageShowsTheNewMapOnTheSameDeviceAndSurface) {
  save_scene(dir_ / "red.tarnwick", one_colour({1.0f, 0.02f, 0.02f}));
  save_scene(dir_ / "blue.tarnwick", one_colour({0.02f, 0.02f, 1.0f}));
  std::ofstream(dir_ / "world.txt") << "map red red.tarnwick Red\nmap blue blue.tarnwick Blue\nhub blue\n";
  show_world({"--world", "world.txt", "red.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(app_->shell->current_map, "red");
  ASSERT_TRUE(app_->view->play.has_value()) << "the maps are played, so the menus' requests are carried out";
  const Picture red_shown = settled();
  ASSERT_EQ(red_shown.width, WINDOW_SIZE);
  const MeanColour red = mean_colour(red_shown, 8, 8, 56, 56);
  EXPECT_GT(red.r, red.b + 60);

  const WGPUDevice device = app_->view->context.device.get();
  const WGPUSurface surface = app_->view->surface->get();
  const render::Renderer* old_renderer = &app_->view->renderer->renderer;
  auto page = std::make_unique<testing_support::FakePage>();
  page->inbox = {"do start", "do pause", "do hub"};
  app_->view->overlay = std::move(page);
  tarnwick::CapturedStderr captured;
  const Clock::time_point before_asking = Clock::now();
  loop_->pump(*app_, false);
  // The switch comes at the end of the first frame that ends more than
  // 0.4 s after the request, and no earlier.
  if (app_->pending_map) {
    EXPECT_EQ(app_->pending_map->change.scene, "blue.tarnwick");
    const Clock::time_point asked = app_->pending_map->asked;
    Clock::time_point switched{};
    while (app_->pending_map && Clock::now() - asked < scaled_timeout(std::chrono::seconds(10))) {
      loop_->pump(*app_, false);
      switched = Clock::now();
    }
    EXPECT_GT(switched - asked, std::chrono::milliseconds(400));
  } else {
    // On a slow machine the frame that asked can itself end past the delay
    // and switch at its end; it must then have lasted the delay.
    EXPECT_GT(Clock::now() - before_asking, std::chrono::milliseconds(400)) << "switched in a quick frame";
  }
  // The new map's renderer is made on a thread of its own; the loop runs
  // until it is on screen.
  const Clock::time_point change_began = Clock::now();
  while (app_->changing && Clock::now() - change_began < scaled_timeout(std::chrono::seconds(600))) loop_->pump(*app_, true);
  const std::string log = captured.end();
  EXPECT_NE(&app_->view->renderer->renderer, old_renderer);
  EXPECT_THAT(log, ::testing::HasSubstr("INFO  tarnwick_viewer::desktop::native] going to blue: blue.tarnwick\n"));
  EXPECT_FALSE(app_->pending_map.has_value());
  EXPECT_EQ(app_->options.scene, "blue.tarnwick");
  EXPECT_EQ(app_->shell->current_map, "blue");

  const Picture blue_shown = settled();
  ASSERT_EQ(blue_shown.width, WINDOW_SIZE);
  const MeanColour blue = mean_colour(blue_shown, 8, 8, 56, 56);
  EXPECT_GT(blue.b, blue.r + 60) << blue.r << " " << blue.g << " " << blue.b;
  EXPECT_EQ(app_->view->context.device.get(), device);
  EXPECT_EQ(app_->view->surface->get(), surface);
  EXPECT_NE(app_->view->overlay, nullptr) << "the page stays";
}

// At the title of a scene without a player the free camera flies: W moves
// the camera and not the menu's focus; the arrow keys move the focus.
TEST_F(WindowedScene, AtTheTitleTheFlyingCamerasKeysAreNotMenuKeys) {
  save_scene(dir_ / "red.tarnwick", one_colour({1.0f, 0.02f, 0.02f}));
  std::ofstream(dir_ / "world.txt") << "map red red.tarnwick Red\nhub red\n";
  show_world({"--world", "world.txt", "red.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(app_->view->play.has_value());
  ASSERT_EQ(app_->view->play->game.player_kind(), 2) << "no player: the camera flies";
  ASSERT_EQ(app_->shell->screen, menus::shell::Screen::Title);
  auto page = std::make_unique<testing_support::FakePage>();
  testing_support::FakePage& seen = *page;
  app_->view->overlay = std::move(page);
  const auto navs = [&] {
    std::vector<std::string> words;
    for (const std::string& doc : std::exchange(seen.streamed, {})) {
      const nlohmann::json state = nlohmann::json::parse(doc);
      if (const auto nav = state.find("nav"); nav != state.end()) {
        for (const auto& word : *nav) words.push_back(word.get<std::string>());
      }
    }
    return words;
  };
  const auto strike = [&](std::string_view name) {
    const devices::KeyCode code = *devices::key_of_name(name);
    app_->dispatch_event(WindowEvent{KeyInput{code, true, false}}, *loop_);
    loop_->pump(*app_, false);
    app_->dispatch_event(WindowEvent{KeyInput{code, false, false}}, *loop_);
    loop_->pump(*app_, false);
  };

  const glm::vec3 start = app_->view->camera.camera.position;
  strike("KeyW");
  EXPECT_NE(app_->view->camera.camera.position, start) << "W flies the camera";
  strike("KeyS");
  EXPECT_THAT(navs(), ::testing::IsEmpty());
  strike("ArrowDown");
  strike("ArrowUp");
  EXPECT_THAT(navs(), ::testing::ElementsAre("down", "up"));
  EXPECT_EQ(app_->shell->screen, menus::shell::Screen::Title);
}

TEST_F(WindowedScene, AfterASuspensionANewSurfaceDrawsAndTheTimeAwayIsNoFrameTime) {
  show(red_and_blue());
  if (IsSkipped() || HasFatalFailure()) return;
  (void)settled();
  SceneView& view = *app_->view;
  const WGPUDevice device = view.context.device.get();

  app_->dispatch_event(Suspended{}, *loop_);
  const Clock::time_point frame_before = view.clocks.frame;
  app_->window->take_redraw();
  app_->dispatch_event(WindowEvent{RedrawRequested{}}, *loop_);
  EXPECT_EQ(view.clocks.frame, frame_before) << "a frame ran while suspended";
  EXPECT_FALSE(app_->window->redraw_pending()) << "a redraw was asked for while suspended";

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point resuming = Clock::now();
  app_->dispatch_event(Resumed{}, *loop_);
  EXPECT_FALSE(app_->suspended);
  ASSERT_TRUE(view.surface.has_value()) << "no new surface";
  EXPECT_EQ(view.context.device.get(), device);
  // The frame clock starts again at the resumption, however long making
  // the surface took.
  EXPECT_GE(view.clocks.frame, resuming);
  EXPECT_TRUE(app_->window->redraw_pending());

  const Picture shown = settled();
  const MeanColour left = mean_colour(shown, 4, 16, 28, 48), right = mean_colour(shown, 36, 16, 60, 48);
  EXPECT_GT(left.r, left.b + 60);
  EXPECT_GT(right.b, right.r + 60);
}

// A world of the sample whose profile holds a heavy, thick nugget lying by
// the truck's start: once the page starts play, the gold shows it through a
// display slot, and the window shows it (hiding that slot changes the
// picture where it lies). The game is paused after play's first frame: a
// loose nugget that moves (it falls, slides, and the truck rolls into it)
// is shown afresh each frame, which would undo the hiding, and the camera
// follows the rolling truck; paused, nothing moves between the two looks.
TEST_F(WindowedScene, ALooseNuggetOfTheProfileShowsInTheWindow) {
  namespace sample = render::testing::sample;
  // The full sample: the tiny one's coarse ground is drawn well above where
  // things come to rest on it.
  save_scene(dir_ / "sample.tarnwick", render::testing::sample_scene(render::testing::SampleSize::Full));
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  // Ahead of the chase camera and left of the truck, a little above the ground.
  const float x = sample::TRUCK_X - 1.0f, z = sample::TRUCK_Z + 2.7f;
  fs::create_directories(dir_ / "save");
  std::ofstream(dir_ / "save" / "profile.txt")
      << fmt::format("day 1\nmap sample\nnugget 0 15.00 1611 loose sample {:.3f} {:.3f} {:.3f} 0 0 0 1\n", x,
                     sample::terrain_height(x, z) + 0.3f, z);
  // No clouds: their shadows would drift over the ground between pictures.
  show_world({"--world", "world.txt", "--no-clouds"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(app_->view->play.has_value());
  ASSERT_EQ(app_->shell->gold.slots.size(), gameplay::nugget::NUGGET_SLOTS);

  auto page = std::make_unique<testing_support::FakePage>();
  testing_support::FakePage& asked = *page;
  page->inbox = {"do start"};
  app_->view->overlay = std::move(page);
  loop_->pump(*app_, false);
  ASSERT_EQ(app_->shell->screen, menus::shell::Screen::Drive);
  asked.inbox = {"do pause"};
  loop_->pump(*app_, false);
  ASSERT_EQ(app_->shell->screen, menus::shell::Screen::Pause);
  const Picture shown = settled();
  // The nugget has a thing in the world and a slot that shows its seed.
  gameplay::play::PlayState& play = *app_->view->play;
  ASSERT_EQ(play.placed_items.size(), 1u);
  const auto slot = std::find_if(app_->shell->gold.slots.begin(), app_->shell->gold.slots.end(),
                                 [](const auto& s) { return s && s->id == 0; });
  ASSERT_NE(slot, app_->shell->gold.slots.end());
  const gameplay::play::NuggetSlot& shown_slot = play.nugget_slots[slot - app_->shell->gold.slots.begin()];
  EXPECT_TRUE(shown_slot.built);
  EXPECT_EQ(shown_slot.built_seed, 1611u);

  // Where the slot stands in the window.
  render::motion::Motion& motion = app_->view->renderer->renderer.gpu_scene().motion;
  const auto placed = motion.transform(shown_slot.instance);
  ASSERT_TRUE(placed.has_value());
  const glm::mat4 view_proj =
      render::frame::camera_matrices(app_->view->camera.camera, WINDOW_SIZE, WINDOW_SIZE, 0).unjittered_view_proj;
  const glm::vec4 clip = view_proj * glm::vec4((*placed)[12], (*placed)[13], (*placed)[14], 1.0f);
  ASSERT_GT(clip.w, 0.0f);
  const float px = (clip.x / clip.w * 0.5f + 0.5f) * WINDOW_SIZE, py = (0.5f - clip.y / clip.w * 0.5f) * WINDOW_SIZE;
  ASSERT_TRUE(px > 0 && py > 0 && px < WINDOW_SIZE && py < WINDOW_SIZE) << px << " " << py;

  motion.set_hidden(shown_slot.instance, true);
  const Picture hidden = settled();
  ASSERT_EQ(hidden.rgba.size(), shown.rgba.size());
  const std::optional<std::uint32_t> instance = motion.instance_of(shown_slot.instance);
  ASSERT_TRUE(instance.has_value());
  EXPECT_NE(motion.instances()[*instance].material & render::vg::INSTANCE_HIDDEN, 0u) << "the slot was shown again";
  // The picture changed round the nugget, and hardly anywhere else.
  std::size_t near = 0, far = 0;
  for (std::uint32_t row = 0; row < WINDOW_SIZE; ++row) {
    for (std::uint32_t column = 0; column < WINDOW_SIZE; ++column) {
      const std::uint8_t* a = shown.pixel(column, row);
      const std::uint8_t* b = hidden.pixel(column, row);
      if (std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])}) <= 24) continue;
      const float off = std::hypot(static_cast<float>(column) + 0.5f - px, static_cast<float>(row) + 0.5f - py);
      (off < 6.0f ? near : far) += 1;
    }
  }
  EXPECT_GE(near, 4u) << "round (" << px << ", " << py << "); elsewhere " << far;
  EXPECT_GT(near, far);
}

// --bob in the window: the red square floats, frame by frame, from where
// it rested; the blue one stays.
TEST_F(WindowedScene, BobbingInstancesFloatFrameByFrame) {
  options::ViewerOptions options;
  options.bob = options::Bob{-10.0f, 0.0f, 5.0f, 0.0f, 4.0f};
  show(red_and_blue(), std::move(options));
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(app_->view->bobbing.has_value());
  ASSERT_EQ(app_->view->bobbing->instances.size(), 1u);
  const render::motion::Motion& motion = app_->view->renderer->renderer.gpu_scene().motion;
  const auto red_rest = *motion.transform(0), blue_rest = *motion.transform(1);
  (void)settled();
  EXPECT_GT(app_->view->bobbing->time, 0.0f);
  EXPECT_NE(*motion.transform(0), red_rest);
  EXPECT_EQ(*motion.transform(1), blue_rest);
}

// A trial's frames in the window: its first second of play all drawn, then
// one in four, each drawn frame stepping the renderer by the time of those
// left out, so that the renderer's clock (its weather and the ground's
// wetness) keeps the game's.
TEST_F(WindowedScene, ATrialDrawsOneFrameInFourAfterItsFirstSecond) {
  options::ViewerOptions options;
  options.play = true;
  options.trial = dir_ / "trial";
  show(render::testing::sample_scene(render::testing::SampleSize::Tiny), std::move(options));
  if (IsSkipped() || HasFatalFailure()) return;
  SceneView& view = *app_->view;
  ASSERT_TRUE(view.play.has_value());
  const render::Renderer& renderer = view.renderer->renderer;
  const auto frames_run = [&] { return static_cast<int>(std::lround(view.clocks.run / headless::FRAME_STEP)); };
  const auto pump_to = [&](int frames) {
    while (frames_run() < frames) loop_->pump(*app_, false);
  };

  const int start = 30;
  ASSERT_LE(frames_run(), start) << "the start ran past half a second";
  pump_to(start);
  std::uint32_t drawn = renderer.frame_index();
  pump_to(55);
  EXPECT_EQ(renderer.frame_index() - drawn, static_cast<std::uint32_t>(frames_run() - start));

  pump_to(70);
  drawn = renderer.frame_index();
  pump_to(frames_run() + 40);
  EXPECT_EQ(renderer.frame_index() - drawn, 10u);
  // A frame drawn has stepped the renderer by all the game's time.
  drawn = renderer.frame_index();
  while (renderer.frame_index() == drawn) loop_->pump(*app_, false);
  EXPECT_NEAR(renderer.time(), view.clocks.run, 1e-3f);
}

}  // namespace
}  // namespace tarnwick::viewer::app
