// The built program, copied into a game folder of its own and started from
// another working folder, as a player's copy would be.

#include <gtest/gtest.h>

#include <regex>

#include "child.h"
#include "logged.h"

namespace tarnwick::viewer::start {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// What a run without a scene says when the default map is not in `folder`.
std::string no_scene(const fs::path& folder) {
  return "no scene was given, and the default map assets/temple.tarnwick is not in " + folder.string() +
         "; bash scripts/run makes and captures the sample scene, then tarnwick --play out/sample.tarnwick plays "
         "it; tarnwick --help lists the options";
}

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
  const std::string missing = no_scene(game_);
  EXPECT_TRUE(log.ends_with("Z ERROR tarnwick_viewer::desktop] " + missing + "\n")) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + STAMP + "ERROR"))) << log;
  EXPECT_FALSE(fs::exists(elsewhere_ / "logs"));
  EXPECT_EQ(o.err, "Quarry Run: " + missing + "\nError: " + missing + "\n");
}

TEST_F(Program, CommandLineFollowsGameTxtWords) {
  // The option from game.txt takes its value from the command line.
  write_file(game_ / "game.txt", "run --frames\n");
  Outcome o = run_program(program_, {"12", "--bogus"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(std::regex_search(o.err, std::regex(STAMP + "ERROR tarnwick_viewer::desktop\\] unknown argument: --bogus \\(see --help\\)\n")))
      << o.err;
}

TEST_F(Program, WithoutGameTxtRunsTheCommandLine) {
  Outcome o = run_program(program_, {"--capture", "shot.png"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  const std::string missing = no_scene(elsewhere_);
  EXPECT_TRUE(o.err.ends_with("Z ERROR tarnwick_viewer::desktop] " + missing + "\nError: " + missing + "\n")) << o.err;

  // A scene named but missing is no default: the file's own error.
  o = run_program(program_, {"--capture", "shot.png", "assets/temple.tarnwick"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.ends_with("Error: assets/temple.tarnwick: No such file or directory\n")) << o.err;
}

// --help and --version answer on standard output and end with 0, whatever
// game.txt puts in front; a slip in a name points to the name meant.
TEST_F(Program, HelpVersionAndSlips) {
  write_file(game_ / "game.txt", "run --frames 3\n");
  for (const char* help : {"--help", "-h"}) {
    Outcome o = run_program(program_, {help}, elsewhere_, NO_DISPLAY);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with("Usage: tarnwick [OPTION]... [SCENE]\n")) << o.out;
    EXPECT_NE(o.out.find("\n  --capture FILE "), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
  }
  Outcome o = run_program(program_, {"--version"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, std::string("tarnwick ") + TARNWICK_VERSION + "\n");
  EXPECT_EQ(o.err, "");

  o = run_program(program_, {"--frmaes", "5"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.err.ends_with("Error: unknown argument: --frmaes; did you mean --frames? (see --help)\n")) << o.err;
}

// WebKitGTK and the libraries it needs come only with the menus: a run
// without them loads none, as the loader's own account shows.
TEST_F(Program, StartsWithoutTheWebViewsLibraries) {
  setenv("LD_DEBUG", "files", 1);
  Outcome o = run_program(program_, {"--version"}, elsewhere_, NO_DISPLAY);
  unsetenv("LD_DEBUG");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  ASSERT_NE(o.err.find("file=libc.so.6"), std::string::npos) << "the loader's account is missing:\n" << o.err;
  for (const char* library :
       {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgstreamer", "libtarnwick-webview"}) {
    EXPECT_EQ(o.err.find(library), std::string::npos) << library;
  }
}

TEST_F(Program, FetchMapsComesFirst) {
  write_file(game_ / "game.txt", "log logs/run.log\n");
  // Nothing answers on port 1 of this machine.
  Outcome o = run_program(program_, {"--fetch-maps", "http://127.0.0.1:1"}, elsewhere_, NO_DISPLAY);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.out.ends_with("\nThe maps could not be checked: http://127.0.0.1:1 did not answer.\n")) << o.out;
  EXPECT_FALSE(fs::exists(game_ / "logs"));
  // The game folder is not made the working folder first.
  EXPECT_TRUE(fs::is_directory(elsewhere_ / "assets"));
  EXPECT_FALSE(fs::exists(game_ / "assets"));
}

}  // namespace
}  // namespace tarnwick::viewer::start
