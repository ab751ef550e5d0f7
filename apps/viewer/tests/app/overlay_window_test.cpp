// The App with the project's page over its scene, on an X server of the
// test's own: the page's hello reaches the menus, the title document shows
// in the window's pixels with the scene around it, a real click on a menu
// item (xdotool) reaches the menus as the item's message, and the pause
// menu that Escape opens after a click took the mouse starts on its first
// row whatever lies under the pointer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <thread>

#include "app.h"
#include "child.h"
#include "page_folder.h"
#include "shown_app.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"
#include "x_window.h"

// Last: Xlib's macros.
#include "colour_scene.h"

namespace tarnwick::viewer::app {
namespace {

namespace fs = std::filesystem;
using render::testing::Picture;
using testing_support::count_of;
using testing_support::mean_colour;
using testing_support::MeanColour;
using testing_support::PAGE;
using testing_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::uint32_t WIDTH = 320, HEIGHT = 240;

bool green(const MeanColour& c) { return c.g > c.r + 40 && c.g > c.b + 40; }

class PageOverTheGame : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* ci = std::getenv("CI");
        (ci == nullptr || std::string(ci) != "true") && std::system("command -v xdotool >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "xdotool is not installed here";
    }
    TARNWICK_REQUIRE_X_SERVER(x_);
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 0);
    // The menus write the profile under the working folder.
    here_ = fs::current_path();
    fs::current_path(dir_.path());
    options::ViewerOptions options;
    options.width = WIDTH;
    options.height = HEIGHT;
    options.ui = PAGE;
    options.play = true;
    menus::shell::Shell menus({menus::shell::MapEntry{"meadow", "meadow.tarnwick", "The Meadow", "", "", ""}}, "meadow", "");
    log_ = testing_support::show_app(loop_, app_, std::move(options), std::move(menus),
                                     testing_support::one_colour({0.02f, 1.0f, 0.02f}));
    if (!app_ || !app_->view) {
      if (webgpu::gpu_testing::in_ci()) FAIL() << log_;
      GTEST_SKIP() << "no GPU window here: " << log_;
    }
    captured_.emplace();
    ASSERT_NE(app_->view->overlay, nullptr) << take_log();
    window_ = testing_support::x_window_of(*app_->window, &display_);
  }
  void TearDown() override {
    testing_support::close_app(loop_, app_);
    captured_.reset();
    if (!here_.empty()) fs::current_path(here_);
  }

  std::string take_log() {
    std::string log = captured_->end();
    captured_->begin();
    return log;
  }

  // Runs frames until the condition on the log so far holds.
  bool frames_until(const std::function<bool()>& condition, std::chrono::milliseconds most = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(most);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_->pump(*app_, false);
      log_ += take_log();
    }
    return true;
  }
  void frames_for(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    frames_until([&] { return std::chrono::steady_clock::now() > until; });
  }

  // A rectangle of the page (CSS pixels, here the window's), asked through
  // the page's "log" message, which the menus write to the log.
  struct Rect {
    double left = 0, top = 0, width = 0, height = 0;
  };
  Rect rect_of(const std::string& selector) {
    const std::string tag = "rect " + std::to_string(++asked_);
    app_->view->overlay->eval("(function(){var r=document.querySelector(" + nlohmann::json(selector).dump() +
                              ").getBoundingClientRect();window.ipc.postMessage('log " + tag +
                              " '+JSON.stringify([r.left,r.top,r.width,r.height]))})()");
    const std::string line = "page: " + tag + " ";
    if (!frames_until([&] { return log_.find(line) != std::string::npos; })) {
      ADD_FAILURE() << "no answer for " << selector;
      return {};
    }
    const std::size_t at = log_.find(line) + line.size();
    const auto r = nlohmann::json::parse(log_.substr(at, log_.find('\n', at) - at));
    return Rect{r[0], r[1], r[2], r[3]};
  }

  Picture window_picture() { return testing_support::read_x_window(display_, window_).value_or(Picture{}); }

  TempDir dir_;
  fs::path here_;
  testing_support::XServer x_;
  std::optional<EventLoop> loop_;
  std::unique_ptr<App> app_;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  std::string log_;
  std::optional<tarnwick::CapturedStderr> captured_;
  int asked_ = 0;
};

TEST_F(PageOverTheGame, HelloReachesTheMenusAClickOnAnItemIsItsMessageAndAMenuOpenedByAKeyStartsOnItsFirstRow) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The first frame sends the title; the page's hello makes the menus send
  // it again.
  ASSERT_TRUE(frames_until([&] { return count_of(log_, "tarnwick_viewer::shell] screen: title\n") >= 2; })) << log_;

  const Rect panel = rect_of(".panel");
  const Rect start = rect_of("[data-say='do start']");
  ASSERT_GT(panel.width, 20.0);
  ASSERT_GT(start.width, 10.0);
  // Inside the panel's padding, above its title.
  const auto px = static_cast<std::uint32_t>(panel.left + 4), py = static_cast<std::uint32_t>(panel.top + 3);
  // The page paints on its own time: frames until the window shows the
  // change, for at most the usual wait.
  const auto spot = [&]() -> std::optional<MeanColour> {
    const Picture now = window_picture();
    if (now.width != WIDTH || now.height != HEIGHT) return std::nullopt;
    return mean_colour(now, px, py, px + 4, py + 3);
  };
  (void)frames_until([&] {
    const std::optional<MeanColour> now = spot();
    return now && now->g < 90;
  });
  const Picture title = window_picture();
  ASSERT_EQ(title.width, WIDTH);
  const MeanColour on_panel = mean_colour(title, px, py, px + 4, py + 3);
  const MeanColour beside = mean_colour(title, 2, 2, 12, 12);
  EXPECT_LT(on_panel.g, 90) << "the panel is drawn over the scene: " << on_panel.r << " " << on_panel.g << " " << on_panel.b;
  EXPECT_TRUE(green(beside)) << "the scene shows where the page is clear: " << beside.r << " " << beside.g << " "
                             << beside.b;

  const auto cx = static_cast<int>(start.left + start.width / 2), cy = static_cast<int>(start.top + start.height / 2);
  testing_support::xdotool(x_.display(), "mousemove --window " + std::to_string(window_) + " " + std::to_string(cx) +
                                             " " + std::to_string(cy) + " click 1");
  ASSERT_TRUE(frames_until([&] { return app_->shell->screen == menus::shell::Screen::Drive; })) << log_;
  EXPECT_THAT(log_, HasSubstr("INFO  tarnwick_viewer::shell] menu: start\n"));

  // The menu is gone from the window: the scene shows where the panel was.
  (void)frames_until([&] {
    const std::optional<MeanColour> now = spot();
    return now && green(*now);
  });
  const MeanColour after = mean_colour(window_picture(), px, py, px + 4, py + 3);
  EXPECT_TRUE(green(after)) << "where the panel was: " << after.r << " " << after.g << " " << after.b;

  // A click on the game takes the mouse with the pointer where the pause
  // menu's Restart lies; Escape gives it back there and opens the menu,
  // which starts on its first row: Return resumes. Moved onto a row, the
  // pointer lights it, and Return chooses that.
  const auto menu_line = [&](std::size_t from) {
    const std::size_t at = log_.find("tarnwick_viewer::shell] menu: ", from);
    return at == std::string::npos ? std::string() : log_.substr(at, log_.find('\n', at) - at);
  };
  const auto to_screen = [&](std::string_view message, menus::shell::Screen screen) {
    app_->view->overlay->eval("window.ipc.postMessage('" + std::string(message) + "')");
    return frames_until([&] { return app_->shell->screen == screen; });
  };
  ASSERT_TRUE(to_screen("do pause", menus::shell::Screen::Pause)) << log_;
  const Rect restart = rect_of("[data-say='do restart']");
  const Rect title_row = rect_of("[data-say='do title']");
  ASSERT_GT(restart.width, 10.0);
  ASSERT_TRUE(to_screen("do resume", menus::shell::Screen::Drive)) << log_;
  const std::string id = std::to_string(window_);
  const auto centre = [](const Rect& r) {
    return std::to_string(static_cast<int>(r.left + r.width / 2)) + " " +
           std::to_string(static_cast<int>(r.top + r.height / 2));
  };
  testing_support::xdotool(x_.display(), "windowfocus --sync " + id);
  testing_support::xdotool(x_.display(), "mousemove --window " + id + " " + centre(restart) + " click 1");
  ASSERT_TRUE(frames_until([&] { return app_->mouse_grabbed; })) << log_;
  testing_support::xdotool(x_.display(), "key Escape");
  ASSERT_TRUE(frames_until([&] { return app_->shell->screen == menus::shell::Screen::Pause && !app_->mouse_grabbed; }))
      << log_;
  std::size_t from = log_.size();
  testing_support::xdotool(x_.display(), "key Return");
  ASSERT_TRUE(frames_until([&] { return !menu_line(from).empty(); })) << log_;
  ASSERT_EQ(menu_line(from), "tarnwick_viewer::shell] menu: resume") << log_;

  ASSERT_TRUE(frames_until([&] { return app_->shell->screen == menus::shell::Screen::Drive; })) << log_;
  testing_support::xdotool(x_.display(), "key Escape");
  ASSERT_TRUE(frames_until([&] { return app_->shell->screen == menus::shell::Screen::Pause; })) << log_;
  testing_support::xdotool(x_.display(), "mousemove --window " + id + " " + centre(title_row));
  ASSERT_TRUE(frames_until([&] { return app_->pointer_move_sent && app_->cursor.y > restart.top + restart.height; }))
      << log_;
  from = log_.size();
  testing_support::xdotool(x_.display(), "key Return");
  ASSERT_TRUE(frames_until([&] { return !menu_line(from).empty(); })) << log_;
  EXPECT_EQ(menu_line(from), "tarnwick_viewer::shell] menu: title") << log_;
}

TEST_F(PageOverTheGame, AnAutomationPageScriptRunsInThePageAndItsMessageReachesTheMenus) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The page is up once its hello has made the menus send the title again.
  ASSERT_TRUE(frames_until([&] { return count_of(log_, "tarnwick_viewer::shell] screen: title\n") >= 2; })) << log_;
  const float at = app_->view->clocks.run + 0.2f;
  app_->options.ui_runs = {{"window.ipc.postMessage('log ran at '+(typeof window.ui.receive))", at}};
  const std::string line = "INFO  tarnwick_viewer::shell] page: ran at function\n";
  ASSERT_TRUE(frames_until([&] { return log_.find(line) != std::string::npos; })) << log_;
  EXPECT_GE(app_->view->clocks.run, at);
  frames_for(300ms);
  EXPECT_EQ(count_of(log_, line), 1u) << "run once";
}

TEST(PageWhileTheMapsLoad, TheLoadingScreenIsPaintedIntoTheWindowAndFollowsTheDownload) {
  testing_support::XServer x;
  TARNWICK_REQUIRE_X_SERVER(x);
  TempDir dir;
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto started = EventLoop::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EventLoop loop = std::move(*started);
  options::ViewerOptions options;
  options.width = WIDTH;
  options.height = HEIGHT;
  options.ui = PAGE;
  options.scene = dir / "maps" / "meadow.tarnwick";
  App app(std::move(options), std::nullopt, std::nullopt, {"https://maps.example"});
  std::optional<maps::MapsSender> sender;
  app.start_maps = [&](std::vector<std::string>, maps::MapsSender s) { sender.emplace(std::move(s)); };
  loop.pump(app, false);
  ASSERT_TRUE(app.loading.has_value());
  ASSERT_NE(app.loading->overlay, nullptr) << "the web view over the loading screen";
  ASSERT_TRUE(sender.has_value());
  Display* display = nullptr;
  const ::Window window = testing_support::x_window_of(*app.window, &display);

  // The bar's gold grows with the download, in the window's own pixels
  // (the loading panel has gold of its own: what it shows with the bar empty
  // is the base).
  const auto gold_after = [&](std::uint64_t done, std::optional<std::size_t> before) {
    sender->send(maps::MapsProgress{maps::MapsProgress::Progress{"meadow", done, 100'000'000}});
    std::optional<std::size_t> gold, last;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Until the panel shows, its picture has changed from the last step's and
    // two reads a moment apart agree.
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 5; ++i) {
        loop.pump(app, false);
        std::this_thread::sleep_for(20ms);
      }
      const auto picture = testing_support::read_x_window(display, window);
      gold = picture ? std::optional(testing_support::gold_pixels(*picture)) : std::nullopt;
      if (gold && *gold > 0 && gold == last && gold != before) break;
      last = gold;
    }
    return gold.value_or(0);
  };
  const std::size_t empty = gold_after(0, std::nullopt);
  const std::size_t quarter = gold_after(25'000'000, empty) - empty;
  const std::size_t three_quarters = gold_after(75'000'000, quarter + empty) - empty;
  EXPECT_GT(quarter, 20u) << "the bar shows";
  EXPECT_GT(three_quarters, 2 * quarter) << "and grows with the share";
  EXPECT_LT(three_quarters, 4 * quarter);
  EXPECT_EQ(app.window->title(), "Downloading meadow: 75 of 100 MB");
}

}  // namespace
}  // namespace tarnwick::viewer::app
