// The built program's windowed game played end to end: keys and the mouse,
// the profile a close keeps, play without the page, and a first start with
// every cache empty.

#include "program_window.h"

namespace tarnwick::viewer::app {
namespace {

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
// Notepad writes), line ends of either kind. Every line survives a quit, a
// nugget's weight to its last decimal; one the game can't read keeps the
// file aside whole.
TEST_F(ProgramWindow, AnEditedProfileSurvivesTheQuitWhole) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string held;
    std::vector<std::string> kept_lines;  // in the profile written at the quit
    bool kept_aside;
  };
  const std::string nugget = "nugget 3 0.0937 5 loose ridge 1.000 2.000 3.000 0.0000 0.0000 0.0000 1.0000";
  const std::vector<Case> cases = {
      {bom + "day 12\nmoney 4500\n" + nugget + "\nmap sample\n",
       {"day 12\n", "money 4500\n", "\n" + nugget + "\n", "map sample\n"},
       false},
      {bom + "money 4500\r\nday 12\r\nnugget 4 1.0004 6 hand\r\nmap sample\r\n",
       {"day 12\n", "money 4500\n", "\nnugget 4 1.0004 6 hand\n", "map sample\n"},
       false},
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
// start finds in the caches only whole files. The program as its tests build
// it holds the start, once its renderer is made, while a file is there: the
// close falls during the start however quick the machine.
TEST_F(ProgramWindow, AFirstStartIsNotBlackAndAnswersACloseAtOnce) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  const fs::path page = fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page";
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  TempDir cache;
  const std::vector<std::string> args{"--size", "480x320", "--world", "world.txt", "--ui", page.string()};
  const std::vector<std::pair<std::string, std::string>> env{{"XDG_CACHE_HOME", cache.path().string()},
                                                             {"XDG_RUNTIME_DIR", cache.path().string()},
                                                             {"TARNWICK_LOG", "info,tarnwick_render::bakes=debug"}};
  const fs::path hold = dir_ / "hold";
  write_file(hold, "");
  std::vector<std::pair<std::string, std::string>> held = env;
  held.emplace_back("TARNWICK_HOLD_START", hold.string());
  launch(args, held);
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

  // A close at once, while the start is still under way: held, it can't
  // have drawn the frames that put "fps" in the title.
  ASSERT_THAT(title(), ::testing::Not(HasSubstr("fps"))) << run_->report();
  ask_to_close();
  // The program answers a close during its start within a second (a cold
  // start takes minutes); the process itself may then wait for the driver's
  // shader-cache writer, seconds on a loaded machine.
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] closed while the scene was starting\n", SIGN_WAIT))
      << "no answer to the close: " << run_->report();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 0) << run_->report();
  EXPECT_THAT(run_->err(), ::testing::Not(HasSubstr("ERROR"))) << run_->err();
  EXPECT_THAT(read_file(dir_ / "save" / "profile.txt"), HasSubstr("map sample\n"));
  fs::remove(hold);
  // Whether the start had compiled every shader before the close, as a
  // quick machine may: it then waited at its hold, and the next start's time
  // is no first start's.
  const bool compiled = run_->err().find("] held for a test: the start\n") != std::string::npos;

  // The shaders the close cut short are compiled now: a first start's time.
  // The test's record (--gtest_output) keeps the figure, which sizes
  // START_WAIT.
  const auto began = std::chrono::steady_clock::now();
  start(args, env, START_WAIT);
  if (IsSkipped() || HasFatalFailure()) return;
  if (!compiled) {
    RecordProperty("cold_start_seconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()));
  }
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

}  // namespace
}  // namespace tarnwick::viewer::app
