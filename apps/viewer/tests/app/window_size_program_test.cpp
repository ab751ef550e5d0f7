// The built program's window grown past what the GPU draws or its frames'
// memory allows, and while the game starts: the game goes on, fitted.

#include "frame_size_log.h"
#include "program_window.h"

namespace tarnwick::viewer::app {
namespace {

// What the log says of frames fitted to the GPU's limits, and of frames at
// the window's size again.
const std::string FITTED = ", scaled to the window\n";

// A window grown past what the GPU draws, with the menus up or without
// them, keeps the game going: its frames are fitted to the GPU's limits
// (the log says once what they are and why), the truck drives, and a close
// ends the run well. Grown twice: rendered past the GPU's largest side at
// --scale 4 on any GPU, then past any side the X server allows a window,
// which this GPU's frames may not have.
TEST_F(ProgramWindow, AWindowGrownPastTheGpusLimitsKeepsTheGameGoing) {
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const std::vector<PlayCase> cases = played_with_and_without_the_menus(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_playing(c, "4");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string id = std::to_string(window_);
    tool("windowsize --sync " + id + " 9000 40");
    ASSERT_TRUE(run_->wait_for_log(FITTED, SIGN_WAIT)) << run_->report();
    EXPECT_THAT(run_->err(), HasSubstr("WARN  tarnwick_viewer::desktop::native] the game "));
    EXPECT_THAT(run_->err(), HasSubstr(" (9000x40 at --scale 4): frames are rendered at "));
    tool("windowsize --sync " + id + " 160 90");
    ASSERT_TRUE(run_->wait_for_log(AGAIN, SIGN_WAIT)) << run_->report();
    tool("windowsize --sync " + id + " 32767 40");
    EXPECT_TRUE(wait_until([&] { return count_of(run_->err(), FITTED) == 2; }, SIGN_WAIT)) << run_->report();

    drive_the_truck(id);
    expect_clean_close();
    EXPECT_EQ(count_of(run_->err(), FITTED), 2u) << run_->err();
  }
}

// A window grown past what its frames' memory holds, with the menus up or
// without them, keeps the game going: the window is sized back to the most
// pixels its images may take, its frames are fitted to the rest of the
// budget (the log says each once), the truck drives, and a close ends the
// run well. The program as its tests build it gives the frames 16 MiB, so
// that this shows at sizes drawn fast; the fitting is the program's own.
TEST_F(ProgramWindow, AWindowGrownPastItsFramesMemoryKeepsTheGameGoing) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  // 16 MiB: the window's three images may take half, 699,050 pixels.
  const std::string kept =
      "WARN  tarnwick_viewer::desktop::native] the game keeps its window within 699050 pixels on this GPU (its "
      "frames take at most 16 MiB), not 2000x2000: the window is made 836x836\n";
  const std::vector<PlayCase> cases = played_with_and_without_the_menus(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_playing(c, "2", {{"TARNWICK_FRAME_BUDGET_MIB", "16"}});
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(count_of(run_->err(), FITTED), 0u) << run_->err();
    // Not waited for: the program sizes it back at once.
    tool("windowsize " + std::to_string(window_) + " 2000 2000");
    ASSERT_TRUE(run_->wait_for_log(kept, SIGN_WAIT)) << run_->report();
    const auto size = [&] {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, window_, &attributes);
      return std::array<int, 2>{attributes.width, attributes.height};
    };
    EXPECT_TRUE(wait_until([&] { return size() == std::array<int, 2>{836, 836}; }, SIGN_WAIT))
        << size()[0] << "x" << size()[1];
    ASSERT_TRUE(run_->wait_for_log(FITTED, SIGN_WAIT)) << run_->report();
    EXPECT_THAT(run_->err(), HasSubstr("WARN  tarnwick_viewer::desktop::native] the game keeps its frames within 16 MiB "
                                       "on this GPU, not "));
    EXPECT_THAT(run_->err(), HasSubstr(" MiB (836x836 at --scale 2): frames are rendered at "));

    // The game goes on: W drives the truck, whose speed the title shows.
    const std::string id = std::to_string(window_);
    drive_the_truck(id);
    expect_clean_close();
    EXPECT_EQ(count_of(run_->err(), kept), 1u) << run_->err();
    EXPECT_EQ(count_of(run_->err(), FITTED), 1u) << run_->err();
  }
}

// A window grown past what the GPU draws while the game starts, its loading
// screen up: the game starts with its frames fitted, and plays. The program
// as its tests build it holds the start until the window has grown.
TEST_F(ProgramWindow, AWindowGrownWhileTheGameStartsStartsFitted) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  std::vector<std::string> args{"--size", "160x90", "--scale", "4"};
  const std::vector<std::string> started = page_started(page);
  args.insert(args.end(), started.begin(), started.end());
  const fs::path hold = dir_ / "hold";
  write_file(hold, "");
  launch(args, {{"TARNWICK_HOLD_START", hold.string()}});
  ASSERT_NE(window_, 0u) << run_->report();
  // The renderer is made for the window's first size, and not yet shown.
  if (!run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] held for a test: the start\n", START_WAIT)) {
    if (run_->err().find("no suitable GPU adapter") != std::string::npos && !webgpu::gpu_testing::in_ci()) {
      GTEST_SKIP() << "no GPU here: " << run_->err();
    }
    FAIL() << "the start was not held: " << run_->report();
  }
  tool("windowsize --sync " + std::to_string(window_) + " 9000 40");
  fs::remove(hold);
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(START_WAIT);
  ASSERT_TRUE(watch_title([&] { return title(); }, "fps", [&] { return run_->ended(); }, deadline))
      << "no frames in the window: " << run_->report();
  EXPECT_TRUE(run_->wait_for_log(FITTED, SIGN_WAIT)) << run_->report();
  EXPECT_THAT(run_->err(), HasSubstr(" (9000x40 at --scale 4): frames are rendered at "));
  ASSERT_TRUE(run_->wait_for_log("] menu: start\n", SIGN_WAIT)) << run_->report();
  const std::string id = std::to_string(window_);
  tool("windowfocus --sync " + id);
  tool("keydown w");
  EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(0.0f) >= 3.0f; }, SIGN_WAIT)) << title();
  tool("keyup w");
  expect_clean_close();
}

}  // namespace
}  // namespace tarnwick::viewer::app
