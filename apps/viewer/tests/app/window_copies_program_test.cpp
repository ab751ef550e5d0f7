// One copy of the game a save folder: a second copy of the built program
// is kept out and leaves the first copy's profile and log alone.

#include "program_window.h"

namespace tarnwick::viewer::app {
namespace {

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

// The save folder moved away while a copy plays: the copy's next save, at a
// change of screen, makes the folder anew and holds it before it writes
// there, so a second copy started from the same folder is kept out and ends
// by itself; the first plays on, and its progress is in the new folder's
// profile. The folder moved keeps what was saved in it.
TEST_F(ProgramWindow, ASaveFolderMovedAwayIsMadeAnewAndHeldSoASecondCopyStaysOut) {
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const std::vector<std::string> game = {"--size", "160x90", "--world", "world.txt"};
  start(game);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();
  // The title screen's first frame saved the profile.
  const fs::path profile = dir_ / "save" / "profile.txt";
  ASSERT_TRUE(wait_until([&] { return fs::exists(profile); }, SIGN_WAIT)) << run_->report();
  const std::string before = read_file(profile);

  fs::rename(dir_ / "save", dir_ / "save.away");
  // Return starts play: a change of screen, which saves.
  tool("windowfocus --sync " + std::to_string(window_));
  tool("key Return");
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::desktop::native] save was moved or removed while the game "
                                 "ran: the game holds the one there now and saves in it\n",
                                 SIGN_WAIT))
      << run_->report();
  EXPECT_TRUE(wait_until([&] { return fs::exists(profile); }, SIGN_WAIT)) << run_->report();

  // Without a display the second copy's box goes to its standard error, and
  // it ends by itself.
  const std::string words = "the game is already running from " + (dir_ / "save").string() +
                            ": close that copy first, as two copies would write over each other's progress";
  const Outcome second = run_program(program_, game, dir_.path(), {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_TRUE(second.err.ends_with("\nError: " + words + "\n")) << second.err;

  // The first plays on: the truck moves, and the close keeps where it was
  // left, in the folder made anew.
  EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::shell] no menus: play starts\n", SIGN_WAIT)) << run_->report();
  drive_the_truck(std::to_string(window_));
  expect_clean_close();
  EXPECT_EQ(count_of(run_->err(), "] save/profile.txt: "), 0u) << "a save failed: " << run_->report();
  const std::string saved = read_file(profile);
  EXPECT_THAT(saved, HasSubstr("map sample\n"));
  EXPECT_THAT(saved, HasSubstr("\nat sample ")) << "the truck's place, kept in play only";
  EXPECT_EQ(read_file(dir_ / "save.away" / "profile.txt"), before);
}

// The save folder moved away while a copy plays, and another copy (here
// the test) holding one made in its place before the first saves again: the
// first copy writes nothing there, says why in its log and its title, and
// its run ends with 1 as its progress was not saved.
TEST_F(ProgramWindow, ASaveFolderAnotherCopyTookWhileItWasAwayIsNeverSavedInto) {
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  start({"--size", "160x90", "--world", "world.txt"});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT)) << title();
  const fs::path profile = dir_ / "save" / "profile.txt";
  ASSERT_TRUE(wait_until([&] { return fs::exists(profile); }, SIGN_WAIT)) << run_->report();

  fs::rename(dir_ / "save", dir_ / "save.away");
  fs::create_directory(dir_ / "save");
  auto other = lock_folder(dir_ / "save", gameplay::profile::PROFILE_LOCK);
  ASSERT_TRUE(other);
  // Return starts play: a change of screen, which saves.
  tool("windowfocus --sync " + std::to_string(window_));
  tool("key Return");
  const std::string why =
      "save/profile.txt: save was moved or removed while the game ran, and another copy of the game plays from the "
      "one there now";
  EXPECT_TRUE(run_->wait_for_log("WARN  tarnwick_viewer::desktop::native] " + why + "\n", SIGN_WAIT)) << run_->report();
  EXPECT_TRUE(wait_until([&] { return title().starts_with("Your progress is not being saved (" + why + ")"); }, SIGN_WAIT))
      << title();
  // The other copy gone, its folder is still not this one's.
  other->release();
  ask_to_close();
  const std::optional<int> code = run_->wait_exit(EXIT_WAIT);
  ASSERT_TRUE(code.has_value()) << "still running after the close: " << run_->report();
  EXPECT_EQ(*code, 1) << run_->report();
  EXPECT_THAT(run_->err(), HasSubstr("\nError: the game could not save your progress (" + why + "): "));
  EXPECT_EQ(count_of(run_->err(), why + "\n"), 1u) << run_->report();
  EXPECT_FALSE(fs::exists(profile)) << "written beside the other copy";
  EXPECT_TRUE(fs::exists(dir_ / "save.away" / "profile.txt"));
}

// A save folder where no lock can be taken (the program as its tests build
// it plays a file system that keeps none) is saved into unguarded, one rule
// on both roads: from the start, and once a held folder is moved away and
// made anew there. The log says so once, whatever saves follow; the folder
// is moved away during play on both, and the saves, play's and the close's,
// go into the one made anew without a failure, and the run ends with 0.
TEST_F(ProgramWindow, ASaveFolderWhereNoLockCanBeTakenIsSavedIntoUnguardedFromTheStartAsAfterAMove) {
  fs::copy_file(TARNWICK_PROGRAM_WITH_HOLDS, program_, fs::copy_options::overwrite_existing);
  std::ofstream(dir_ / "world.txt") << "map sample sample.tarnwick Sample\nhub sample\n";
  const fs::path no_locks = dir_ / "no-locks";
  const fs::path profile = dir_ / "save" / "profile.txt";
  const std::string unguarded = "save/profile.lock can't be locked (No locks available), so another copy of the game "
                                "started from save would not be stopped";
  const struct {
    const char* road;
    bool from_the_start;  // else from the move on
    std::string said;
  } cases[] = {
      {"from the start", true, unguarded},
      {"after a move", false,
       "save was moved or removed while the game ran: the game saves in the one there now, but " + unguarded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    fs::remove_all(dir_ / "save");
    fs::remove_all(dir_ / "save.away");
    fs::remove(no_locks);
    if (c.from_the_start) write_file(no_locks, "");
    start({"--size", "160x90", "--world", "world.txt"}, {{"TARNWICK_NO_LOCKS", no_locks.string()}});
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(wait_until([&] { return title().find(NO_PAGE_TITLE_HELP) != std::string::npos; }, SIGN_WAIT))
        << title();
    // The title screen's first frame saved the profile.
    ASSERT_TRUE(wait_until([&] { return fs::exists(profile); }, SIGN_WAIT)) << run_->report();
    const std::string before = read_file(profile);

    write_file(no_locks, "");
    fs::rename(dir_ / "save", dir_ / "save.away");
    // Return starts play: a change of screen, which saves.
    tool("windowfocus --sync " + std::to_string(window_));
    tool("key Return");
    EXPECT_TRUE(run_->wait_for_log("WARN  tarnwick_viewer::desktop::native] " + c.said + "\n", SIGN_WAIT))
        << run_->report();
    EXPECT_TRUE(wait_until([&] { return fs::exists(profile); }, SIGN_WAIT)) << run_->report();

    EXPECT_TRUE(run_->wait_for_log("INFO  tarnwick_viewer::shell] no menus: play starts\n", SIGN_WAIT))
        << run_->report();
    drive_the_truck(std::to_string(window_));
    expect_clean_close();
    EXPECT_EQ(count_of(run_->err(), unguarded), 1u) << run_->report();
    EXPECT_EQ(count_of(run_->err(), "] save/profile.txt: "), 0u) << "a save failed: " << run_->report();
    const std::string saved = read_file(profile);
    EXPECT_THAT(saved, HasSubstr("map sample\n"));
    EXPECT_THAT(saved, HasSubstr("\nat sample ")) << "the truck's place, kept in play only";
    EXPECT_EQ(read_file(dir_ / "save.away" / "profile.txt"), before);
  }
}

}  // namespace
}  // namespace tarnwick::viewer::app
