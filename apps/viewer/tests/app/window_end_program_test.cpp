// How the built program's windowed run ends: a start that can't show its
// scene, a close during a map change, a failed save, signals from outside
// and a lost display.

#include "program_window.h"

namespace tarnwick::viewer::app {
namespace {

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

// A save folder full from the start (the program as its tests build it
// fills it, and logs each save it refuses), with a player's profile in it or
// none: where room is made again, and how the run ends then.
const std::string REFUSED = "INFO  tarnwick_viewer::desktop::native] held for a test: a save refused as on a full disk\n";
enum class Room { OnTheTitle, OnTheDrive, AtTheQuit, Never };
enum class Ending { QuitFromTheTitle, QuitFromThePause, Close };
struct FullThenRoom {
  std::string label;  // the case's name
  bool page;          // with the menus' page
  bool profile;       // a player's profile in the folder at the start
  Room room;
  Ending ending;
};

void PrintTo(const FullThenRoom& c, std::ostream* out) { *out << c.label; }

class AFullSaveFolder : public ProgramWindow, public ::testing::WithParamInterface<FullThenRoom> {
 protected:
  // The page's menus answer keys once it is up: it says so, from the start
  // on and again and again, in the log.
  static std::vector<std::string> page_up_args(const fs::path& page) {
    std::vector<std::string> args{"--ui", page.string()};
    for (int tenths = 5; tenths <= 400; tenths += 5) {
      args.insert(args.end(), {"--ui-run", "window.ipc.postMessage(\"log the page is up\")@" + std::to_string(tenths / 10.0)});
    }
    return args;
  }
  void keys(const std::string& which) {
    tool("windowfocus --sync " + std::to_string(window_));
    tool("key " + which);
  }
};

// While the progress is unsaved, the save is tried again every few seconds
// on every screen, and the failure is logged once however many saves meet
// it: once there is room, the words go (the page's box, or the title's),
// and the log says "saved again". Quitting from the menus makes a
// last save as a close does: the run ends with 0 and the profile written
// when there is room, else with 1 and words true to what is on disk.
TEST_P(AFullSaveFolder, IsTriedAgainAndTheRunEndsAsItsLastSaveWent) {
  const FullThenRoom& c = GetParam();
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const fs::path full = dir_ / "full";
  const fs::path profile = dir_ / "save" / "profile.txt";
  const std::string kept = "day 5\nmoney 120\nmap sample\n";
  if (c.profile) write_file(profile, kept);
  write_file(full, "");
  std::vector<std::string> args{"--size", "160x90", "--world", "world.txt"};
  if (c.page) {
    const std::vector<std::string> page = page_up_args(fs::path(TARNWICK_SOURCE_DIR) / "apps" / "viewer" / "page");
    args.insert(args.end(), page.begin(), page.end());
  }
  start(args, {{"TARNWICK_FULL_DISK", full.string()}});
  if (IsSkipped() || HasFatalFailure()) return;

  const std::string failed = "WARN  tarnwick_viewer::desktop::native] save/profile.txt: No space left on device\n";
  ASSERT_TRUE(run_->wait_for_log(failed, SIGN_WAIT)) << "the title's first save: " << run_->report();
  const std::string words = "Your progress is not being saved (save/profile.txt: No space left on device)";
  if (c.page) {
    // Said in a frame after the last that sent the title, whose save was
    // tried in that frame: the page's hello makes the title due again (its
    // words may come in one frame with the page's first ones). That save
    // fails as the first did, which is not logged again.
    const auto up_since_the_title = [&] {
      const std::string log = run_->err();
      const std::size_t title = log.rfind("] screen: title\n");
      const std::size_t up = log.rfind("] page: the page is up\n");
      return title != std::string::npos && up != std::string::npos && up > title;
    };
    ASSERT_TRUE(wait_until(up_since_the_title, SIGN_WAIT)) << run_->report();
  } else {
    EXPECT_TRUE(wait_until([&] { return title().starts_with(words); }, SIGN_WAIT)) << title();
  }

  if (c.room == Room::OnTheDrive || c.ending == Ending::QuitFromThePause) {
    keys("Return");
    ASSERT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::shell] screen: drive\n", SIGN_WAIT)) << run_->report();
  }
  if (c.room == Room::OnTheDrive) {
    // Several of the drive screen's saves, every five seconds, and the
    // retries between them, all refused as the first was: logged once.
    const auto refused_on_the_drive = [&] {
      const std::string log = run_->err();
      return count_of(log.substr(log.rfind("] screen: drive\n")), REFUSED);
    };
    EXPECT_TRUE(wait_until([&] { return refused_on_the_drive() >= 5; }, SIGN_WAIT + 20s)) << run_->report();
    EXPECT_EQ(count_of(run_->err(), failed), 1u) << run_->report();
  }
  const std::string saved_again = "INFO  tarnwick_viewer::desktop::native] save/profile.txt: saved again\n";
  if (c.room == Room::OnTheTitle || c.room == Room::OnTheDrive) {
    fs::remove(full);
    EXPECT_TRUE(run_->wait_for_log(saved_again, SIGN_WAIT)) << "never tried again: " << run_->report();
    if (!c.page) {
      EXPECT_TRUE(wait_until([&] { return !title().starts_with(words); }, SIGN_WAIT)) << title();
      EXPECT_THAT(title(), HasSubstr(c.room == Room::OnTheTitle ? NO_PAGE_TITLE_HELP : NO_PAGE_PLAY_HELP));
    }
  }
  // Nothing on the title saves until its screen changes: only the end's
  // save writes the profile again.
  const bool stale = c.room == Room::OnTheTitle;
  if (stale) write_file(profile, "stale\n");
  if (c.room == Room::AtTheQuit) fs::remove(full);

  end_expected_ = true;
  switch (c.ending) {
    case Ending::QuitFromTheTitle:
      keys("Down");
      keys("Return");
      break;
    case Ending::QuitFromThePause:
      keys("Escape");
      ASSERT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::shell] screen: pause\n", SIGN_WAIT)) << run_->report();
      // Up from the first row wraps round to the last, Quit.
      keys("Up");
      keys("Return");
      break;
    case Ending::Close:
      ask_to_close();
      break;
  }
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the end was asked for: " << run_->report();
  const std::string log = run_->err();
  EXPECT_THAT(log, HasSubstr(c.ending == Ending::Close ? "] the run ends: the window was closed\n"
                                                        : "] the run ends: quit from the menus\n"));
  if (c.room == Room::Never) {
    EXPECT_EQ(*code, 1) << run_->report();
    const std::string end = "the game could not save your progress (save/profile.txt: No space left on device): " +
                            std::string(c.profile ? KEPT_AS_IT_WAS : NOTHING_SAVED);
    EXPECT_TRUE(log.ends_with("\nError: " + end + "\n")) << run_->report();
    if (c.profile) {
      EXPECT_EQ(read_file(profile), kept);
    } else {
      EXPECT_FALSE(fs::exists(profile));
    }
    return;
  }
  EXPECT_EQ(*code, 0) << run_->report();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("the game could not save your progress"))) << run_->report();
  const std::string saved = read_file(profile);
  EXPECT_THAT(saved, HasSubstr("map sample\n"));
  if (c.profile) {
    EXPECT_THAT(saved, HasSubstr("day 5\nmoney 120\n")) << "the player's progress";
  }
  if (stale) {
    EXPECT_NE(saved, "stale\n") << "the end made no save";
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhereRoomIsMade, AFullSaveFolder,
    ::testing::Values(
        // A player's profile, room made on the title and Quit from its menu.
        FullThenRoom{"OnTheTitleWithThePage", true, true, Room::OnTheTitle, Ending::QuitFromTheTitle},
        FullThenRoom{"OnTheDriveWithThePage", true, false, Room::OnTheDrive, Ending::QuitFromThePause},
        FullThenRoom{"AtTheQuitWithThePage", true, true, Room::AtTheQuit, Ending::QuitFromTheTitle},
        FullThenRoom{"NeverForANewPlayerWithThePage", true, false, Room::Never, Ending::QuitFromTheTitle},
        FullThenRoom{"NeverForAProfileWithThePage", true, true, Room::Never, Ending::QuitFromThePause},
        FullThenRoom{"OnTheTitleWithoutThePage", false, false, Room::OnTheTitle, Ending::Close}),
    [](const ::testing::TestParamInfo<FullThenRoom>& info) { return info.param.label; });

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

}  // namespace
}  // namespace tarnwick::viewer::app
