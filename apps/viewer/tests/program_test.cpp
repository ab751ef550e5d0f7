// The built program, copied into a game folder of its own and started from
// another working folder, as a player's copy would be.

#include <gtest/gtest.h>

#include <regex>

#include "child.h"

namespace tarnwick::viewer {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Without a display, the error box can't show and its text goes to standard
// error: the test never waits on a modal box.
const std::vector<std::string> NO_DISPLAY = {"DISPLAY", "WAYLAND_DISPLAY", "TARNWICK_LOG", "TARNWICK_LOG_STYLE"};
const std::string STAMP = "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ";

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game_);
    fs::copy_file(TARNWICK_PROGRAM, program_);
    fs::create_directories(elsewhere_);
  }
  TempDir dir_;
  fs::path game_ = dir_ / "Quarry Run";
  fs::path program_ = game_ / "tarnwick";
  fs::path elsewhere_ = dir_ / "elsewhere";
};

TEST_F(Program, StartsInItsGameFolderWithAFreshLog) {
  write_file(game_ / "game.txt", "title Quarry Run\r\nlog logs/run.log\r\nrun --flyover path.txt\r\n");
  write_file(game_ / "logs" / "run.log", "a record of the last start\n");

  Outcome o = run_program(program_, {}, elsewhere_, NO_DISPLAY);

  EXPECT_EQ(o.exit_code, 1);
  // The relative log path is taken in the game folder, not where it started.
  std::string log = read_file(game_ / "logs" / "run.log");
  // So is the default scene's path.
  const std::string missing = "assets/temple.tarnwick: No such file or directory";
  EXPECT_TRUE(std::regex_match(log, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] " + missing + "\n"))) << log;
  EXPECT_FALSE(fs::exists(elsewhere_ / "logs"));
  EXPECT_EQ(o.err, "Quarry Run: " + missing + "\nError: " + missing + "\n");
}

TEST_F(Program, CommandLineFollowsGameTxtWords) {
  // The option from game.txt takes its value from the command line.
  write_file(game_ / "game.txt", "run --frames\n");
  Outcome o = run_program(program_, {"12", "--bogus"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(std::regex_search(o.err, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] unknown argument: --bogus\n")))
      << o.err;
}

TEST_F(Program, WithoutGameTxtRunsTheCommandLine) {
  Outcome o = run_program(program_, {"--capture", "shot.png"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  const std::string missing = "assets/temple.tarnwick: No such file or directory";
  EXPECT_TRUE(std::regex_match(o.err, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] " + missing + "\nError: " + missing + "\n")))
      << o.err;
}

TEST_F(Program, FetchMapsComesFirst) {
  write_file(game_ / "game.txt", "log logs/run.log\n");
  // Nothing answers on port 1 of this machine.
  Outcome o = run_program(program_, {"--fetch-maps", "http://127.0.0.1:1"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "The maps could not be checked: http://127.0.0.1:1 did not answer.\n");
  EXPECT_FALSE(fs::exists(game_ / "logs"));
  // The game folder is not made the working folder first.
  EXPECT_TRUE(fs::is_directory(elsewhere_ / "assets"));
  EXPECT_FALSE(fs::exists(game_ / "assets"));
}

}  // namespace
}  // namespace tarnwick::viewer
