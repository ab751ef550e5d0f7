// The built program's windowed game end to end, each run on an X server of
// its own: keys and mouse sent with xdotool, the window read back from the
// server, and a close asked for as a window manager asks.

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
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"
#include "x_server.h"
#include "x_window.h"

namespace tarnwick::viewer::app {
namespace {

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

void save_scene(const fs::path& path, asset::SceneFile scene) {
  const asset::Bytes bytes = asset::testing::write_scene(scene);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The share of pixels whose colour differs by more than a little.
double changed_share(const Picture& a, const Picture& b) {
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
std::optional<float> title_speed(const std::string& title) {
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
};

TEST_F(ProgramWindow, KeysAndTheMouseReachTheGame) {
  start({"--size", "160x90", "--play", "sample.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_THAT(run_->err(), HasSubstr("INFO  tarnwick_viewer::desktop::native] playing: "));
  const std::string id = std::to_string(window_);
  tool("windowfocus --sync " + id);
  tool("mousemove --window " + id + " 80 45");

  // W drives the truck: the car readout in the title shows its speed.
  tool("keydown w");
  EXPECT_TRUE(wait_until([&] { return title_speed(title()).value_or(0.0f) >= 3.0f; }, SIGN_WAIT)) << title();
  tool("keyup w");

  // A click into the window takes the mouse.
  EXPECT_FALSE(pointer_held());
  tool("click 1");
  EXPECT_TRUE(wait_until([&] { return pointer_held(); }, SIGN_WAIT)) << run_->report();

  // V leaves the truck to the free camera, which moves with W and turns
  // with the mouse.
  tool("key v");
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] flying\n", SIGN_WAIT)) << run_->report();
  const Picture before = settled();
  // Held until the view has moved: a loaded machine draws few frames a
  // second, and the camera moves by each frame's step.
  tool("keydown w");
  const Picture flown = changed_from(before, 0.2);
  tool("keyup w");
  EXPECT_GT(changed_share(before, flown), 0.2) << "W moved the camera too little";
  const Picture moved = settled();
  for (int i = 0; i < 8; ++i) tool("mousemove_relative -- 40 0");
  EXPECT_GT(changed_share(moved, changed_from(moved, 0.2)), 0.2) << "the mouse turned the camera too little";

  tool("key c");
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] weather: calm\n", SIGN_WAIT)) << run_->report();

  // Escape gives the mouse back.
  tool("key Escape");
  EXPECT_TRUE(wait_until([&] { return !pointer_held(); }, SIGN_WAIT));

  expect_clean_close();
}

// scripts/update-goldens runs this test too, to store a new picture on
// purpose.
TEST_F(ProgramWindow, TheSettledWindowOfTheTinySampleSceneInPlay) {
  // A trial steps every frame by 1/60 s, so its shot at 1 s is the window's
  // sixtieth frame on any machine, with the truck come to rest and the
  // clouds drifted as far as in every run. The free camera stays where it
  // was put, looking at the truck.
  start({"--trial", "trial", "--size", "64x64", "--play", "--fly", "--camera", "16,4,9,0,-0.25", "--tap",
         "shot:settled@1", "sample.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] a picture: trial/settled.png\n", START_WAIT))
      << run_->report();
  expect_clean_close();
  auto shot = render::testing::read_png(dir_ / "trial" / "settled.png");
  ASSERT_TRUE(shot.has_value()) << shot.error();
  EXPECT_EQ(shot->width, 64u);
  EXPECT_TRUE(render::testing::matches_golden(
      *shot, fs::path(TARNWICK_SOURCE_DIR) / "libs/tarnwick-render/tests/data/golden/window-sample-play.png"));
}

TEST_F(ProgramWindow, ClosingKeepsTheProfile) {
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  start({"--size", "64x64", "--world", "world.txt"});
  if (IsSkipped() || HasFatalFailure()) return;
  expect_clean_close();
  const std::string profile = read_file(dir_ / "save" / "profile.txt");
  EXPECT_THAT(profile, HasSubstr("day 1\n"));
  EXPECT_THAT(profile, HasSubstr("map sample\n"));
}

// A game whose menus' page is not there (no page folder given, or one
// without its index.html) is played from the keyboard: the title says how
// to start and quit, Return starts play on the hub, the title then says how
// to play, W drives, and the close keeps the profile as the menus would,
// with the truck where it was left.
TEST_F(ProgramWindow, WithoutItsPageTheGameIsPlayedFromTheKeyboard) {
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  fs::create_directories(dir_ / "pageless");
  const struct {
    const char* what;
    std::vector<std::string> page;
  } cases[] = {
      {"no page folder", {}},
      {"a page folder without its page", {"--ui", "pageless"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "save");
    std::vector<std::string> args{"--size", "160x90", "--world", "world.txt"};
    args.insert(args.end(), c.page.begin(), c.page.end());
    start(args);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(run_->wait_for_log(std::string(NO_PAGE_TITLE_HELP) + "\n", SIGN_WAIT)) << run_->report();
    EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();
    play_from_the_title_and_close();
  }
}

// Profiles as a player's editor leaves them: a byte-order mark first (as
// Notepad writes), line ends of either kind. Every line survives a quit;
// one the game can't read keeps the file aside whole.
TEST_F(ProgramWindow, AnEditedProfileSurvivesTheQuitWhole) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string held;
    std::vector<std::string> kept_lines;  // in the profile written at the quit
    bool kept_aside;
  };
  const std::vector<Case> cases = {
      {bom + "day 12\nmoney 4500\nmap sample\n", {"day 12\n", "money 4500\n", "map sample\n"}, false},
      {bom + "money 4500\r\nday 12\r\nmap sample\r\n", {"day 12\n", "money 4500\n", "map sample\n"}, false},
      // A second mark is no longer the file's: that line reads as nothing.
      {bom + bom + "day 12\nmoney 4500\nmap sample\n", {"day 1\n", "money 0\n"}, true},
  };
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.held));
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    write_file(dir_ / "save" / "profile.txt", c.held);
    start({"--size", "64x64", "--world", "world.txt"});
    if (IsSkipped() || HasFatalFailure()) return;
    expect_clean_close();
    const std::string profile = read_file(dir_ / "save" / "profile.txt");
    for (const std::string& line : c.kept_lines) EXPECT_THAT(profile, HasSubstr(line)) << run_->err();
    EXPECT_EQ(profile.find(bom), std::string::npos);
    const fs::path aside = dir_ / "save" / "profile.txt.unreadable";
    EXPECT_EQ(fs::exists(aside), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(read_file(aside), c.held);
      EXPECT_THAT(run_->err(), HasSubstr("save/profile.txt can't be read (line 1: `"));
    }
  }
}

// How often a text is in the log.
std::size_t count_of(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The args that start play through the menus' page: the title screen's
// "start", asked again and again as the page takes a while to load, and
// taken once.
std::vector<std::string> page_started(const fs::path& page) {
  std::vector<std::string> args{"--world", "world.txt", "--ui", page.string()};
  for (int tenths = 5; tenths <= 200; tenths += 5) {
    args.insert(args.end(), {"--ui-run", "window.ipc.postMessage(\"do start\")@" + std::to_string(tenths / 10.0)});
  }
  return args;
}

std::vector<PlayCase> played_with_and_without_the_menus(const fs::path& page) {
  return {{"without the menus", {"--play", "sample.tarnwick"}}, {"with the menus, after Start", page_started(page)}};
}

// What the log says of frames fitted to the GPU's limits, and of frames at
// the window's size again.
const std::string FITTED = ", scaled to the window\n";
const std::string AGAIN = "INFO  tarnwick_viewer::desktop::native] frames are drawn at the window's size and --scale again\n";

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

// A start that can't show its scene (no GPU here: a back end this machine
// lacks) ends the run with 1, its reason the program's last words.
TEST_F(ProgramWindow, AStartWithoutAGpuEndsWithOne) {
  launch({"--size", "64x64", "--play", "sample.tarnwick"}, {{render::gpu::BACKEND_VARIABLE, "metal"}});
  end_expected_ = true;
  const std::optional<int> code = run_->wait_exit(START_WAIT);
  ASSERT_TRUE(code.has_value()) << run_->report();
  EXPECT_EQ(*code, 1) << run_->report();
  const std::string log = run_->err();
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the scene could not start\n"));
  EXPECT_EQ(count_of(log, "] no suitable GPU adapter: "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop] no suitable GPU adapter: ")) << log;
  EXPECT_THAT(log, ::testing::MatchesRegex("(.|\n)*\nError: no suitable GPU adapter: [^\n]*\n")) << log;
}

// With the menus' page, a start whose map can't be had (no site answers,
// and it is not in the folder) is told on the page until the window is
// closed; the run then ends with 1, its words on standard error but in no
// second box (which would hold the program until it was closed).
TEST_F(ProgramWindow, AStartWhoseMapCantBeHadEndsWithOneOnceThePageToldIt) {
  const std::string caption = "Quarry Trials";
  std::ofstream(dir_ / "game.txt") << "title " << caption << "\nmaps http://127.0.0.1:1\n";
  std::ofstream(dir_ / "world.txt") << "map quarry assets/quarry.tarnwick Quarry\nhub quarry\n";
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  launch({"--size", "160x90", "--world", "world.txt", "--ui", page.string()});
  ASSERT_NE(window_, 0u) << run_->report();
  EXPECT_TRUE(wait_until([&] { return title() == MAPS_FAILED_TITLE; }, SIGN_WAIT)) << title() << "; " << run_->report();
  EXPECT_FALSE(run_->ended()) << "the page tells it while the window is open";
  ask_to_close();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 1) << run_->report();
  const std::string log = run_->err();
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n"));
  EXPECT_TRUE(log.ends_with("\nError: " + std::string(NO_MAPS_TEXT) + "\n")) << log;
  // Where this X server can draw no box, SDL gives its text to standard
  // error, captioned.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(caption + ": "))) << log;
}

// The share of pixels with some colour channel above near-black.
double lit_share(const Picture& picture) {
  std::size_t lit = 0;
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    if (std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}) > 32) ++lit;
  }
  return picture.rgba.empty() ? 0.0 : static_cast<double>(lit) / static_cast<double>(picture.rgba.size() / 4);
}

// The files under a folder whose names end so, at any depth.
std::vector<fs::path> files_ending(const fs::path& folder, std::string_view end) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().string().ends_with(end)) found.push_back(it->path());
  }
  return found;
}

// A first start, with every cache empty (the bakes, what Dawn compiles and
// the driver's shader cache all in a new folder), is not black while its
// shaders compile and ends at once on a close, saving the profile; the next
// start finds in the caches only whole files.
TEST_F(ProgramWindow, AFirstStartIsNotBlackAndAnswersACloseAtOnce) {
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  TempDir cache;
  const std::vector<std::string> args{"--size", "480x320", "--world", "world.txt", "--ui", page.string()};
  const std::vector<std::pair<std::string, std::string>> env{{"XDG_CACHE_HOME", cache.path().string()},
                                                             {"XDG_RUNTIME_DIR", cache.path().string()},
                                                             {"TARNWICK_LOG", "info,tarnwick_render::bakes=debug"}};
  launch(args, env);
  ASSERT_NE(window_, 0u) << run_->err();

  // Long before the shaders are compiled, the window is not black: the
  // backdrop fills it until the page's loading screen is painted over it.
  const bool shown = wait_until(
      [&] {
        const std::optional<Picture> now = picture();
        return now && (gold_pixels(*now) > 0 || lit_share(*now) > 0.5);
      },
      SIGN_WAIT);
  if (!shown && run_->err().find("no suitable GPU adapter") != std::string::npos && !webgpu::gpu_testing::in_ci()) {
    GTEST_SKIP() << "no GPU here: " << run_->err();
  }
  ASSERT_TRUE(shown) << "the window stays black: " << run_->err();

  // A close at once, while the start is still under way (its frames would
  // put "fps" in the title). A quick machine may have ended its start
  // already: then nothing here can show a close during a start.
  if (title().find("fps") != std::string::npos) {
    GTEST_SKIP() << "the start was over before a close could be sent during it";
  }
  ask_to_close();
  // The program answers a close during its start within a second (a cold
  // start takes minutes); the process itself may then wait for the driver's
  // shader-cache writer, seconds on a loaded machine.
  EXPECT_TRUE(wait_until(
      [&] { return run_->err().find("closed while the scene was starting") != std::string::npos || run_->wait_exit(0ms); },
      SIGN_WAIT))
      << "no answer to the close: " << run_->report();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  EXPECT_THAT(read_file(dir_ / "save" / "profile.txt"), HasSubstr("map sample\n"));
  if (run_->err().find("closed while the scene was starting") == std::string::npos) {
    // The start ended between the look at the title and the close.
    EXPECT_THAT(run_->err(), ::testing::Not(HasSubstr("ERROR"))) << run_->err();
    GTEST_SKIP() << "the start ended just before the close reached it";
  }

  // Its shaders are compiled now: a first start's time. The test's record
  // (--gtest_output) keeps the figure, which sizes START_WAIT.
  const auto began = std::chrono::steady_clock::now();
  start(args, env, START_WAIT);
  if (IsSkipped() || HasFatalFailure()) return;
  RecordProperty("cold_start_seconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()));
  expect_clean_close();
  const std::string log = run_->err();
  // A bake's "(the stored one was short)", a compiled shader's "... was short".
  for (const std::string miss : {"was short", "was damaged", "was another bake's"}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(miss))) << log;
  }
  // A write the close cut short left its temporary file, which this start
  // took away.
  EXPECT_THAT(files_ending(cache.path() / "tarnwick", ".tmp"), ::testing::IsEmpty());
}

// The sample scene started in play on a machine with no sound device: the
// log holds the program's own lines alone, and of warnings only its one
// line that there is no sound. Its scripts come from the scene, so there is
// no file to watch and nothing to say about that.
TEST_F(ProgramWindow, ACleanStartLogsOnlyTheProgramsOwnLines) {
  // No sound device, whatever this machine has: ALSA with a configuration
  // that names none, and no sound server to reach.
  write_file(dir_ / "alsa.conf", "");
  fs::create_directories(dir_ / "runtime");
  start({"--size", "64x64", "--play", "sample.tarnwick"},
        {{"ALSA_CONFIG_PATH", (dir_ / "alsa.conf").string()},
         {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
         {"PULSE_SERVER", "unix:" + (dir_ / "runtime" / "no-pulse").string()},
         {"PIPEWIRE_REMOTE", "no-pipewire"},
         {"JACK_NO_START_SERVER", "1"}});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(run_->wait_for_log("] no sound: ", SIGN_WAIT)) << run_->report();
  std::this_thread::sleep_for(1s);
  expect_clean_close();

  const std::string log = run_->err();
  static const std::regex OWN_LINE(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (TRACE|DEBUG|INFO |WARN |ERROR) tarnwick_\w+(::\w+)*\] .*)");
  std::size_t no_sound = 0;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    EXPECT_TRUE(std::regex_match(line, OWN_LINE)) << "not the program's: " << line;
    if (line.find(" WARN ") == std::string::npos) continue;
    EXPECT_NE(line.find("] no sound: "), std::string::npos) << "a warning: " << line;
    ++no_sound;
  }
  EXPECT_EQ(no_sound, 1u) << log;
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] playing: "));
}

TEST_F(ProgramWindow, PlayIsHeardAndATrialIsSilent) {
  // SDL's disk driver writes what would be played to a file.
  const fs::path heard = dir_ / "heard.raw", trial_heard = dir_ / "trial-heard.raw";
  start({"--size", "64x64", "--play", "sample.tarnwick"}, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", heard.string()}});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code error;
        return fs::file_size(heard, error) > 0;
      },
      SIGN_WAIT))
      << run_->report();
  expect_clean_close();

  start({"--size", "64x64", "--play", "--trial", "trial", "sample.tarnwick"},
        {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", trial_heard.string()}});
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(500ms);
  expect_clean_close();
  EXPECT_FALSE(fs::exists(trial_heard)) << run_->err();
}

// What the program says as it ends when its last save of the profile failed
// on a full disk.
const std::string UNSAVED_END =
    "the game could not save your progress (save/profile.txt: No space left on device): what was saved before is "
    "kept as it was";

// A close while a map change's renderer is made (held, so that the change
// can't finish first): the window answers it at once, the run ends with the
// new map in the profile the close saved, and the log says where the close
// fell; a close whose save fails on a full disk ends the run with 1 and says
// so, the profile left as it was. The program as its tests build it holds
// the change and fills the disk.
TEST_F(ProgramWindow, ACloseDuringAMapChangeEndsTheRunAtOnceAndKeepsTheProfile) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  fs::copy_file(dir_ / "sample.tarnwick", dir_ / "far.tarnwick");
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nmap far far.tarnwick Far\nhub sample\n";
  fs::create_directories(dir_ / "save");
  const fs::path profile = dir_ / "save" / "profile.txt";
  // The title screen's "start" goes to the profile's map.
  std::vector<std::string> args{"--size", "160x90"};
  const std::vector<std::string> started = page_started(page);
  args.insert(args.end(), started.begin(), started.end());
  const fs::path hold = dir_ / "hold";
  const fs::path full = dir_ / "full";
  for (const bool disk_full : {false, true}) {
    SCOPED_TRACE(disk_full ? "the disk full" : "the disk with room");
    write_file(profile, "day 1\nmap far\n");
    write_file(hold, "");
    fs::remove(full);
    start(args, {{"TARNWICK_HOLD_MAP_CHANGE", hold.string()}, {"TARNWICK_FULL_DISK", full.string()}});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] going to far: far.tarnwick\n", SIGN_WAIT))
        << run_->report();
    // The new map's scene is read as the change begins; its renderer takes
    // longer to make.
    ASSERT_TRUE(run_->wait_for_log("] loaded far.tarnwick ", SIGN_WAIT)) << run_->report();
    // No frame runs while the renderer is made, and none saves the profile:
    // what it holds after the run is the close's.
    write_file(profile, "stale\n");
    if (disk_full) write_file(full, "");
    ask_to_close();
    // Answered within a second on an idle machine. The process's end may then
    // wait for the driver's shader-cache writer thread.
    EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n", SIGN_WAIT))
        << "no answer to the close: " << run_->report();
    const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
    ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
    EXPECT_EQ(*code, disk_full ? 1 : 0) << run_->report();
    const std::string log = run_->err();
    EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] closed while the map was changing\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("the map changed to far.tarnwick")));
    const std::string saved = read_file(profile);
    if (disk_full) {
      EXPECT_EQ(saved, "stale\n");
      EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop] " + UNSAVED_END + "\n"));
      // Said as the run ends; the renderer still being made may log a line after it.
      EXPECT_THAT(log, HasSubstr("\nError: " + UNSAVED_END + "\n")) << run_->report();
    } else {
      EXPECT_THAT(saved, HasSubstr("map far\n"));
      EXPECT_THAT(saved, HasSubstr("day 1\n"));
    }
  }
}

// A save of the profile that fails, here on a full disk, is told in the
// window's title (the page's words, before the title's own) from the first
// that fails; a close whose save fails too ends the run with 1 and says so
// on standard error, and the profile saved before stays whole.
TEST_F(ProgramWindow, AFailedSaveIsToldInTheTitleAndTheRunEndsWithOne) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const fs::path full = dir_ / "full";
  const fs::path profile = dir_ / "save" / "profile.txt";
  start({"--size", "160x90", "--world", "world.txt"}, {{"TARNWICK_FULL_DISK", full.string()}});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();
  // The title screen's first frame saved the profile.
  const std::string before = read_file(profile);
  EXPECT_THAT(before, HasSubstr("map sample\n"));

  write_file(full, "");
  // Return starts play: a change of screen, which saves.
  tool("windowfocus --sync " + std::to_string(window_));
  tool("key Return");
  EXPECT_TRUE(run_->wait_for_log("WARN  tarnwick_viewer::desktop::native] save/profile.txt: No space left on device\n",
                                 SIGN_WAIT))
      << run_->report();
  const std::string words = "Your progress is not being saved (save/profile.txt: No space left on device)   |   ";
  EXPECT_TRUE(wait_until([&] { return title().starts_with(words); }, SIGN_WAIT)) << title();
  EXPECT_THAT(title(), HasSubstr(NO_PAGE_PLAY_HELP)) << "the title's own words stay";

  ask_to_close();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 1) << run_->report();
  EXPECT_THAT(run_->err(), HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n"));
  EXPECT_TRUE(run_->err().ends_with("\nError: " + UNSAVED_END + "\n")) << run_->report();
  EXPECT_EQ(read_file(profile), before);
}

// Every end from outside is named: the ending signals are answered as a
// close (the profile saved, exit code 0) and named in the log; a fatal one
// is named in the log before it ends the program; SIGKILL, which the
// program can't see, is named by the test's report. One start a signal, so
// that each test's waits fit in its time limit.
struct OutsideEnd {
  int signal;
  std::string line;  // the program's last word; none for SIGKILL
  std::string end;   // as the report says it
  bool saved;        // the profile, by the close
};

const std::string OWN = "tarnwick_viewer::desktop::native] ";

// Named by its signal in the test's name.
void PrintTo(const OutsideEnd& end, std::ostream* out) { *out << "SIG" << sigabbrev_np(end.signal); }

class AnEndFromOutside : public ProgramWindow, public ::testing::WithParamInterface<OutsideEnd> {};

TEST_P(AnEndFromOutside, IsNamed) {
  const OutsideEnd& c = GetParam();
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  // The fatal signal leaves no core behind.
  rlimit cores{};
  getrlimit(RLIMIT_CORE, &cores);
  const rlimit no_cores{0, cores.rlim_max};
  setrlimit(RLIMIT_CORE, &no_cores);
  start({"--size", "64x64", "--world", "world.txt"});
  if (!IsSkipped() && !HasFatalFailure()) {
    // The first frame saved the profile; only a close saves it again.
    write_file(dir_ / "save" / "profile.txt", "stale\n");
    end_expected_ = true;
    kill(run_->pid(), c.signal);
    const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
    EXPECT_TRUE(code.has_value()) << "still running after the signal: " << run_->report();
    if (code) {
      EXPECT_THAT(run_->report(), ::testing::StartsWith("the program ended with " + c.end + "; the last 40 lines of its log:\n"));
      if (!c.line.empty()) {
        EXPECT_THAT(run_->err(), HasSubstr(c.line));
      }
      if (c.signal == SIGKILL) {
        EXPECT_THAT(run_->report(), HasSubstr(OWN)) << "the log's tail is missing";
      }
      EXPECT_EQ(read_file(dir_ / "save" / "profile.txt") != "stale\n", c.saved) << run_->report();
    }
  }
  setrlimit(RLIMIT_CORE, &cores);
}

INSTANTIATE_TEST_SUITE_P(
    EverySignal, AnEndFromOutside,
    ::testing::Values(
        OutsideEnd{SIGTERM, "INFO  " + OWN + "the run ends: asked to end by SIGTERM\n", "exit code 0", true},
        OutsideEnd{SIGINT, "INFO  " + OWN + "the run ends: asked to end by SIGINT\n", "exit code 0", true},
        OutsideEnd{SIGHUP, "INFO  " + OWN + "the run ends: asked to end by SIGHUP\n", "exit code 0", true},
        OutsideEnd{SIGSEGV, "ERROR " + OWN + "ended by signal SIGSEGV (Segmentation fault)\n",
                   "signal SIGSEGV (Segmentation fault)", false},
        OutsideEnd{SIGKILL, "", "signal SIGKILL (Killed)", false}),
    [](const ::testing::TestParamInfo<OutsideEnd>& info) { return ::testing::PrintToString(info.param); });

// A signal that the program's parent left ignored stays ignored: `nohup`
// leaves SIGHUP so, and a shell SIGINT for a program it starts in the
// background. The game plays on through it, and still ends on SIGTERM.
struct IgnoredSignal {
  int signal;
  std::string started_by;  // the shell's words that start the program
};

void PrintTo(const IgnoredSignal& c, std::ostream* out) { *out << "SIG" << sigabbrev_np(c.signal); }

// Whether the system has the process ignore the signal.
bool ignores(pid_t pid, int signal) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  }
  return false;
}

class AnIgnoredSignal : public ProgramWindow, public ::testing::WithParamInterface<IgnoredSignal> {};

TEST_P(AnIgnoredSignal, StaysIgnored) {
  const IgnoredSignal& c = GetParam();
  const std::string name = ::testing::PrintToString(c);
  launcher_ = {"/bin/sh", "-c", c.started_by, "sh"};
  start({"--size", "64x64", "--play", "sample.tarnwick"});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(ignores(run_->pid(), c.signal)) << "the shell did not start the game so";
  ASSERT_EQ(kill(run_->pid(), c.signal), 0);
  // A key answered: the loop has looked for an ending signal since this one
  // came.
  tool("windowfocus --sync " + std::to_string(window_));
  tool("key v");
  EXPECT_TRUE(run_->wait_for_log("INFO  " + OWN + "flying\n", SIGN_WAIT)) << run_->report();
  EXPECT_TRUE(ignores(run_->pid(), c.signal));

  end_expected_ = true;
  ASSERT_EQ(kill(run_->pid(), SIGTERM), 0);
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after SIGTERM: " << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  EXPECT_THAT(run_->err(), HasSubstr("INFO  " + OWN + "the run ends: asked to end by SIGTERM\n"));
  EXPECT_THAT(run_->err(), ::testing::Not(HasSubstr(name))) << run_->report();
}

INSTANTIATE_TEST_SUITE_P(
    FromTheParent, AnIgnoredSignal,
    ::testing::Values(IgnoredSignal{SIGHUP, "exec nohup \"$@\""}, IgnoredSignal{SIGINT, "trap '' INT; exec \"$@\""}),
    [](const ::testing::TestParamInfo<IgnoredSignal>& info) { return ::testing::PrintToString(info.param); });

// One copy of the game a save folder. A second one started beside a
// running one says so in its log and in the error box the player sees, and
// ends without touching the profile; the first plays on, and the profile its
// close writes is the one kept. A run that never writes the profile (a
// listing, a capture) takes no lock and goes on beside it.
TEST_F(ProgramWindow, ASecondCopyOnOneSaveFolderEndsAndTheFirstKeepsItsProfile) {
  const std::string caption = "Quarry Trials";
  std::ofstream(dir_ / "game.txt") << "title " << caption << "\n";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const std::vector<std::string> game = {"--size", "160x90", "--world", "world.txt"};
  start(game);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();

  Background second(program_, game, dir_.path(), x_.display(), {{"LP_NUM_THREADS", "2"}});
  const std::string words = "the game is already running from " + (dir_ / "save").string() +
                            ": close that copy first, as two copies would write over each other's progress";
  EXPECT_TRUE(second.wait_for_log("ERROR tarnwick_viewer::desktop] " + words + "\n", SIGN_WAIT)) << second.report();
  // The player sees it in the error box, captioned with the game's title,
  // which stays until it is closed. Where this X server can show none (SDL
  // draws it with the server's fonts, or has zenity draw it), the box's text
  // goes to standard error instead.
  ::Window box = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const ::Window id : windows_named(display_, caption)) {
          if (id != window_) box = id;
        }
        return box != 0 || second.ended();
      },
      SIGN_WAIT))
      << second.report();
  // The test's record says which road this X server took.
  RecordProperty("error_box", box != 0 ? "drawn" : "on standard error");
  if (box != 0) {
    EXPECT_FALSE(second.ended()) << second.report();
    close_window(box);
  }
  const std::optional<int> code = second.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after its box was closed: " << second.report();
  EXPECT_EQ(*code, 1) << second.report();
  if (box == 0) {
    EXPECT_THAT(second.err(), HasSubstr("\n" + caption + ": " + words + "\n")) << second.report();
  }
  EXPECT_TRUE(second.err().ends_with("\nError: " + words + "\n")) << second.report();

  // Runs that write no profile go on beside the game.
  const struct {
    const char* what;
    std::vector<std::string> args;
  } others[] = {
      {"a listing", {"--world", "world.txt", "--instances-near", "0,0,0,10"}},
      {"a capture", {"--world", "world.txt", "--capture", "shot.png", "--size", "16x16"}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    const Outcome o = run_program(program_, other.args, dir_.path());
    EXPECT_EQ(o.exit_code, 0) << o.err;
  }
  EXPECT_TRUE(fs::exists(dir_ / "shot.png"));

  // The first copy plays: the truck moves, and the close keeps where it was
  // left.
  play_from_the_title_and_close();
}

// Losing the display ends the run with exit code 1 and a line in the log
// that says so, with the menus' GTK on the display as without it. Each case
// on an X server of its own, as one case ends it.
TEST_F(ProgramWindow, ALostDisplayIsNamed) {
  enum class Way { ServerEnded, WindowsClientKilled };
  struct Case {
    std::string name;
    bool menus;
    Way way;
  };
  const std::vector<Case> cases = {
      {"without the menus, the X server ended", false, Way::ServerEnded},
      {"over the menus, the X server ended", true, Way::ServerEnded},
      {"over the menus, the window's client killed (as xkill does)", true, Way::WindowsClientKilled},
  };
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XServer own;
    TARNWICK_REQUIRE_X_SERVER(own);
    std::vector<std::string> args{"--size", "64x64", "--world", "world.txt"};
    if (c.menus) args.insert(args.end(), {"--ui", page.string()});
    Background run(program_, args, dir_.path(), own.display(), {{"LP_NUM_THREADS", "2"}});
    // The test's own look at the server, closed before the server ends:
    // Xlib ends a program whose display is lost.
    std::unique_ptr<Display, int (*)(Display*)> seen(XOpenDisplay(own.display().c_str()), XCloseDisplay);
    ASSERT_NE(seen, nullptr);
    ::Window window = 0;
    const auto title_now = [&] {
      if (window == 0) {
        const std::vector<::Window> found = windows_of_process(seen.get(), run.pid());
        if (!found.empty()) window = found.front();
      }
      return window == 0 ? std::string() : window_name(seen.get(), window);
    };
    const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(START_WAIT);
    if (!watch_title(title_now, "fps", [&] { return run.ended(); }, deadline)) {
      if (run.err().find("no suitable GPU adapter") != std::string::npos && !webgpu::gpu_testing::in_ci()) {
        GTEST_SKIP() << "no GPU here: " << run.err();
      }
      FAIL() << "no frames in the window: " << run.report();
    }
    if (c.menus) {
      EXPECT_THAT(run.err(), HasSubstr("] menus: the mouse is the game's window's\n"));
    }

    seen.reset();
    if (c.way == Way::ServerEnded) {
      own.end();
    } else {
      (void)xdotool(own.display(), "windowkill " + std::to_string(window));
    }
    const std::optional<int> code = run.wait_exit(EXIT_WAIT);
    ASSERT_TRUE(code.has_value()) << "still running without its display: " << run.report();
    EXPECT_EQ(*code, 1) << run.report();
    EXPECT_THAT(run.err(), HasSubstr("ERROR tarnwick_viewer::desktop::native] ended as the display was lost: "
                                     "the connection to the X server \"" + own.display() + "\" broke\n"))
        << run.report();
    EXPECT_THAT(run.err(), ::testing::Not(HasSubstr("] ended by "))) << run.report();
  }
}

// Whether a thread of the process waits in a write() to this file.
bool waits_writing(pid_t pid, const fs::path& file) {
  std::error_code error;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (auto it = fs::directory_iterator(tasks, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    // The system call it waits in, and its arguments: "1 0x7 ..." for a
    // write to descriptor 7.
    std::istringstream call(read_file(it->path() / "syscall"));
    long number = -1;
    std::string fd;
    if (!(call >> number >> fd) || number != SYS_write) continue;
    const fs::path written = fs::read_symlink(
        fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(std::stol(fd, nullptr, 16)), error);
    if (!error && written == file) return true;
  }
  return false;
}

// A signal that comes while the game is torn down, after the run has
// ended, ends the program and is named in the log, though the teardown
// hangs: here the sound's device can't be closed, its thread waiting in a
// write to a pipe that no one reads.
TEST_F(ProgramWindow, ASignalWhileTheGameIsTornDownEndsIt) {
  const fs::path heard = dir_ / "heard.pipe";
  ASSERT_EQ(mkfifo(heard.c_str(), 0600), 0);
  // Open for reading before the program opens it for writing, which would
  // wait for a reader; never read.
  const int reader = open(heard.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  start({"--size", "64x64", "--play", "sample.tarnwick"},
        {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", heard.string()}, {"SDL_DISKAUDIODELAY", "0"}});
  if (IsSkipped() || HasFatalFailure()) {
    close(reader);
    return;
  }
  EXPECT_TRUE(wait_until([&] { return waits_writing(run_->pid(), heard); }, SIGN_WAIT))
      << "the sound's thread never waits in a write to the full pipe: " << run_->report();
  ask_to_close();
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n", SIGN_WAIT))
      << run_->report();
  kill(run_->pid(), SIGTERM);
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  close(reader);
  ASSERT_TRUE(code.has_value()) << "the teardown went on past SIGTERM: " << run_->report();
  EXPECT_EQ(run_->signal(), SIGTERM) << run_->report();
  EXPECT_THAT(run_->err(), HasSubstr("ERROR tarnwick_viewer::desktop::native] ended by signal SIGTERM (Terminated)\n"));
}

// A second copy kept out by a running one writes nothing over its files,
// however it finds the first one's lock (its lock file removed by a
// clean-up too): with game.txt's `log` line, the first copy's log stays
// whole, and the second's words go to its own standard error (here with no
// display for its box). The first plays on, writing where it left off.
TEST_F(ProgramWindow, ASecondCopyKeptOutLeavesTheFirstCopysLogWhole) {
  const std::string caption = "Quarry Trials";
  std::ofstream(dir_ / "game.txt") << "title " << caption << "\nlog logs/game.log\n";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const std::vector<std::string> game = {"--size", "160x90", "--world", "world.txt"};
  log_ = dir_ / "logs" / "game.log";
  start(game);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();
  const std::string first = read_file(log_);
  ASSERT_THAT(first, HasSubstr(NO_PAGE_TITLE_HELP));

  const std::string words = "the game is already running from " + (dir_ / "save").string() +
                            ": close that copy first, as two copies would write over each other's progress";
  const struct {
    const char* what;
    std::function<void()> before;
  } seconds[] = {
      {"beside it", [] {}},
      {"its lock file removed", [&] { fs::remove(dir_ / "save" / "profile.lock"); }},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.what);
    second.before();
    const Outcome o =
        run_program(program_, game, dir_.path(), {"DISPLAY", "WAYLAND_DISPLAY", "TARNWICK_LOG", "TARNWICK_LOG_STYLE"});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("ERROR tarnwick_viewer::desktop] " + words + "\n"));
    EXPECT_THAT(o.err, HasSubstr("\n" + caption + ": " + words + "\n"));
    EXPECT_TRUE(o.err.ends_with("\nError: " + words + "\n")) << o.err;
  }

  tool("windowfocus --sync " + std::to_string(window_));
  tool("key Return");
  EXPECT_TRUE(wait_until([&] { return read_file(log_).find("] no menus: play starts\n") != std::string::npos; },
                         SIGN_WAIT))
      << run_->report();
  ask_to_close();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  const std::string log = read_file(log_);
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes in the log";
  EXPECT_TRUE(log.starts_with(first)) << log;
  EXPECT_THAT(log, HasSubstr("INFO  tarnwick_viewer::desktop::native] the run ends: the window was closed\n"));
  EXPECT_EQ(log.find(words), std::string::npos) << log;
  // Every line is a record's first line, or a later line of its message.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[") || line.starts_with("    ")) << line;
  }
}

}  // namespace
}  // namespace tarnwick::viewer::app
