// The run: the world file and the scene it chooses, and the built program's
// instance listing and refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "app_renderer.h"
#include "child.h"
#include "desktop.h"
#include "files.h"
#include "hud_state.h"
#include "logged.h"
#include "profile.h"
#include "run.h"
#include "scene_file.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/file_lock.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::start {
namespace {

namespace fs = std::filesystem;
namespace writer = asset::testing;
using namespace testing_support;

// Column-major: the columns x, y, z and the translation.
std::array<float, 16> columns(glm::vec3 x, glm::vec3 y, glm::vec3 z, glm::vec3 at) {
  return {x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, at.x, at.y, at.z, 1};
}

// Four instances: at (1, 2, 3); at (0, 0, 5) turned 90 degrees; far away;
// mirrored, stretched and turned -45 degrees at (-3, 0.5, 4).
asset::SceneFile listing_scene() {
  asset::SceneFile scene;
  const std::uint32_t rock = writer::add_mesh(scene, writer::quad_mesh(0));
  const std::uint32_t crate = writer::add_mesh(scene, writer::quad_mesh(64));
  const std::uint32_t stone = writer::add_material(scene);
  const std::uint32_t wood = writer::add_material(scene);
  writer::add_instance(scene, rock, stone, writer::translation(1, 2, 3));
  writer::add_instance(scene, crate, stone, columns({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 5}));
  writer::add_instance(scene, rock, wood, writer::translation(100, 0, 0));
  const float h = std::sqrt(0.5f);
  writer::add_instance(scene, crate, wood, columns(-1.0f * glm::vec3(h, 0, h), {0, 1, 0}, 2.0f * glm::vec3(-h, 0, h), {-3, 0.5f, 4}));
  return scene;
}

const std::string LISTING =
    "instance  mesh  material  x y z  yaw\n"
    "0  0  0  1.000 2.000 3.000  0.0\n"
    "1  1  0  0.000 0.000 5.000  90.0\n"
    "3  1  1  -3.000 0.500 4.000  -45.0\n";

TEST(InstanceListing, NearAPoint) {
  const asset::SceneIndex index = listing_scene().index;
  EXPECT_EQ(list_instances(index, options::InstancesNear{{0, 0, 0}, 10}), LISTING);
  // Only what stands exactly there; the header even when nothing does.
  EXPECT_EQ(list_instances(index, options::InstancesNear{{1, 2, 3}, 0}),
            "instance  mesh  material  x y z  yaw\n0  0  0  1.000 2.000 3.000  0.0\n");
  EXPECT_EQ(list_instances(index, options::InstancesNear{{0, -50, 0}, 1}), "instance  mesh  material  x y z  yaw\n");
  // Every instance within a huge radius.
  const std::string all = list_instances(index, options::InstancesNear{{0, 0, 0}, 1e9f});
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1 + static_cast<std::ptrdiff_t>(index.instances.size()));
  EXPECT_NE(all.find("\n2  0  1  100.000 0.000 0.000  0.0\n"), std::string::npos) << all;
}

// --- Sizes past the GPU's limits -----------------------------------------

TEST(RenderSize, PastTheLimitsIsRefusedNamingTheOptionAndTheLimit) {
  WGPULimits limits = WGPU_LIMITS_INIT;
  limits.maxTextureDimension2D = 16384;
  limits.maxBufferSize = 1ull << 30;
  limits.maxStorageBufferBindingSize = 128ull << 20;  // 33,554,432 pixels
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: it fits
  };
  const std::vector<Case> cases = {
      {{"--size", "320x180"}, ""},
      {{"--size", "16384x2048"}, ""},
      {{"--size", "64x32", "--scale", "128"}, ""},  // 8192x4096: the most pixels
      {{"--size", "99999x99999"},
       "the capture needs pictures of at most 16384 pixels a side on this GPU, not 99999x99999 (--size)"},
      {{"--size", "16385x16"},
       "the capture needs pictures of at most 16384 pixels a side on this GPU, not 16385x16 (--size)"},
      {{"--size", "64x64", "--scale", "300"},
       "the capture renders at most 16384 pixels a side on this GPU, not 19200x19200 (64x64 at --scale 300)"},
      {{"--size", "64x64", "--scale", "1e30"},
       "the capture renders at most 16384 pixels a side on this GPU, not 4294967295x4294967295 (64x64 at --scale "
       "1e+30)"},
      {{"--size", "16384x4096"},
       "the capture renders at most 33554432 pixels on this GPU, not 16384x4096 (16384x4096 at --scale 1)"},
      // Scaled down, the same picture fits.
      {{"--size", "16384x4096", "--scale", "0.5"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = options::parse_options(c.args);
    ASSERT_TRUE(options) << options.error();
    const auto checked = scene::check_render_size("capture", *options, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// --- The world file ------------------------------------------------------

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "game.txt",
               "map hub scenes/hub.tarnwick The Hub\n"
               "map ridge scenes/ridge.tarnwick Red Ridge\n"
               "hub hub\n");
    old_folder_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_folder_); }

  options::ViewerOptions options(std::vector<std::string> args) {
    auto parsed = options::parse_options(args);
    if (!parsed) ADD_FAILURE() << parsed.error();
    return parsed ? std::move(*parsed) : options::ViewerOptions();
  }

  TempDir dir_;
  fs::path old_folder_;
};

TEST_F(World, ChoosesTheScene) {
  struct Case {
    std::vector<std::string> args;
    fs::path scene;
    std::string current;
  };
  const std::vector<Case> cases = {
      // The hub's scene, whatever map the profile names.
      {{"--world", "game.txt"}, "scenes/hub.tarnwick", "hub"},
      // Another map's scene makes that map current.
      {{"--world", "game.txt", "scenes/ridge.tarnwick"}, "scenes/ridge.tarnwick", "ridge"},
      // Paths are compared part by part.
      {{"--world", "game.txt", "scenes//ridge.tarnwick"}, "scenes//ridge.tarnwick", "ridge"},
      // A path of no map is opened as given and the hub stays current.
      {{"--world", "game.txt", "elsewhere/test.tarnwick"}, "elsewhere/test.tarnwick", "hub"},
  };
  write_file(dir_ / "save" / "profile.txt", "day 4\nmoney 250\nmap ridge\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    options::ViewerOptions o = options(c.args);
    auto menus = load_world(o);
    ASSERT_TRUE(menus) << menus.error();
    ASSERT_TRUE(menus->has_value());
    EXPECT_EQ(o.scene, c.scene);
    EXPECT_EQ((*menus)->current_map, c.current);
    EXPECT_EQ((*menus)->day, 4u);
    EXPECT_EQ((*menus)->money, 250u);
    EXPECT_FALSE((*menus)->trial);
  }
}

TEST_F(World, TheProfileComesFromTheTrialFolderOrIsEmpty) {
  write_file(dir_ / "save" / "profile.txt", "money 250\n");
  write_file(dir_ / "trial" / "profile.txt", "money 7\n");
  options::ViewerOptions trial = options({"--world", "game.txt", "--trial", "trial"});
  EXPECT_EQ(gameplay::profile::profile_path(trial.trial), fs::path("trial") / "profile.txt");
  auto menus = load_world(trial);
  ASSERT_TRUE(menus && menus->has_value());
  EXPECT_EQ((*menus)->money, 7u);
  EXPECT_TRUE((*menus)->trial);

  options::ViewerOptions no_profile = options({"--world", "game.txt", "--trial", "empty"});
  auto fresh = load_world(no_profile);
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_EQ((*fresh)->money, 0u);
  EXPECT_EQ((*fresh)->day, 1u);

  // Without --world nothing is read and there are no menus.
  options::ViewerOptions plain = options({"--trial", "trial", "scenes/ridge.tarnwick"});
  auto none = load_world(plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(plain.scene, "scenes/ridge.tarnwick");
}

TEST_F(World, ALatin1ByteInACommentLeavesTheProfileReadable) {
  const std::string typed = "# Caf\xe9 au lait \xff\xfe\n  # \xe9t\xe9\nday 12\nmoney 4500\n";
  write_file(dir_ / "save" / "profile.txt", typed);
  options::ViewerOptions o = options({"--world", "game.txt"});
  auto menus = load_world(o);
  ASSERT_TRUE(menus && menus->has_value());
  EXPECT_EQ((*menus)->day, 12u);
  EXPECT_EQ((*menus)->money, 4500u);
  EXPECT_FALSE((*menus)->profile_unreadable);
  EXPECT_TRUE(keep_unreadable_profile(o, **menus));
  EXPECT_EQ(read_file(dir_ / "save" / "profile.txt"), typed);
  EXPECT_FALSE(fs::exists(dir_ / "save" / "profile.txt.unreadable"));
}

TEST_F(World, AProfileThatCantBeReadIsKeptBesideTheNewOne) {
  const fs::path save = dir_ / "save";
  const std::string latin1 = "day 12\nmoney 4500\nmap Caf\xe9\n";
  struct Case {
    std::function<void()> make;  // the profile the game can't read
    std::string why;
    std::string kept_as;  // a name not yet taken
    std::string held;     // what it holds, when it is a file
  };
  // A line the game would read as nothing, or as a default, is never lost.
  const std::string mistyped = "day 12\nmoney 4,500\nmap ridge\n";
  const std::vector<Case> cases = {
      {[&] { write_file(save / "profile.txt", latin1); }, std::string(common::files::NOT_UTF8), "profile.txt.unreadable",
       latin1},
      {[&] { write_file(save / "profile.txt", latin1); }, std::string(common::files::NOT_UTF8),
       "profile.txt.unreadable.2", latin1},
      {[&] { fs::create_directories(save / "profile.txt" / "inside"); }, "not a regular file", "profile.txt.unreadable.3",
       ""},
      {[&] { write_file(save / "profile.txt", mistyped); }, "line 2: `money 4,500` is no line the game can read",
       "profile.txt.unreadable.4", mistyped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept_as);
    c.make();
    options::ViewerOptions o = options({"--world", "game.txt"});
    auto menus = load_world(o);
    ASSERT_TRUE(menus && menus->has_value());
    menus::shell::Shell& shell = **menus;
    EXPECT_EQ(shell.day, 1u);
    EXPECT_EQ(shell.money, 0u);
    EXPECT_EQ(shell.profile_unreadable, c.why);
    ASSERT_TRUE(keep_unreadable_profile(o, shell));
    EXPECT_FALSE(fs::exists(save / "profile.txt"));
    ASSERT_TRUE(fs::exists(save / c.kept_as));
    if (fs::is_regular_file(save / c.kept_as)) {
      EXPECT_EQ(read_file(save / c.kept_as), c.held);
    }
    // The menus hear of it in the first state sent, and only there.
    ASSERT_TRUE(shell.notice);
    EXPECT_THAT(*shell.notice, ::testing::HasSubstr("kept as " + c.kept_as + "."));
    const auto first = menus::shell::ui_state_json(shell, nullptr, 0.0f);
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, ::testing::HasSubstr("\"notice\":\"Your saved progress could not be read"));
    shell.screen = menus::shell::Screen::Pause;
    const auto second = menus::shell::ui_state_json(shell, nullptr, 0.0f);
    ASSERT_TRUE(second);
    EXPECT_THAT(*second, ::testing::Not(::testing::HasSubstr("notice")));
    // The new player's profile is saved where the old one stood.
    ASSERT_TRUE(gameplay::profile::write_profile_file(save / "profile.txt", shell.profile_text().value_or("")));
    EXPECT_TRUE(keep_unreadable_profile(o, shell));
    if (fs::is_regular_file(save / c.kept_as)) {
      EXPECT_EQ(read_file(save / c.kept_as), c.held);
    }
    fs::remove(save / "profile.txt");
  }
}

TEST_F(World, KeepingAnUnreadableProfileIsLoggedOnce) {
  write_file(dir_ / "save" / "profile.txt", "money \xa3" "5\n");
  options::ViewerOptions o = options({"--world", "game.txt"});
  auto menus = load_world(o);
  ASSERT_TRUE(menus && menus->has_value());
  const std::vector<std::string> log = logged_by([&] {
    if (!keep_unreadable_profile(o, **menus)) std::abort();
    // Once kept, there is nothing more to keep or say.
    if (!keep_unreadable_profile(o, **menus)) std::abort();
  });
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_THAT(log[0], ::testing::StartsWith("WARN "));
  EXPECT_THAT(log[0], ::testing::EndsWith("] save/profile.txt can't be read (stream did not contain valid UTF-8); "
                                          "it is kept as save/profile.txt.unreadable and a new profile begins"));
  EXPECT_EQ(read_file(dir_ / "save" / "profile.txt.unreadable"), "money \xa3" "5\n");
}

TEST_F(World, OnlyTheWindowedGameWithAWorldWritesTheProfile) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--world", "game.txt"}, true},
      {{"--world", "game.txt", "--trial", "trial"}, true},
      {{"--play", "scenes/hub.tarnwick"}, false},
      {{"--world", "game.txt", "--capture", "shot.png"}, false},
      {{"--world", "game.txt", "--flyover", "path.txt"}, false},
      {{"--world", "game.txt", "--instances-near", "0,0,0,1"}, false},
  };
  for (const auto& [args, saves] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(saves_profile(options(args)), saves);
  }
}

// Where nothing can be written the profile can't be saved either, so no
// second copy could write over it: the words that the folder can't be
// locked are kept for the log, and the game goes on (as on a file system
// that keeps no locks). A save folder that can only be read still holds
// its own lock, which keeps a second copy out.
TEST_F(World, ASaveFolderThatCantBeLockedIsSaidAndTheGameGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"no save folder, in a game folder that can only be read", [] {},
       "unlocked: save/profile.lock can't be locked (Permission denied), so another copy of the game started from "
       "save would not be stopped"},
      {"a save folder that can only be read", [&] { fs::create_directory(dir_ / "save"); },
       "held; a second: the game is already running from " + (dir_ / "save").string() +
           ": close that copy first, as two copies would write over each other's progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "save");
    c.make();
    // Another user may come in, and write nothing.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    if (fs::exists(dir_ / "save")) fs::permissions(dir_ / "save", fs::status(dir_.path()).permissions());
    const Outcome o = in_child([&] {
      // As a player, when the tests run as root (who may write anywhere).
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
      auto locked = lock_save_folder({"--world", "game.txt"});
      if (!locked) return 3;
      if (!locked->lock.held()) {
        std::cout << "unlocked: " << locked->unlocked.value_or("nothing said");
      } else {
        auto second = lock_save_folder({"--world", "game.txt"});
        std::cout << "held; a second: " << (second ? "got in" : second.error());
      }
      return 0;
    });
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, c.said);
    EXPECT_FALSE(fs::exists(dir_ / "save" / "profile.lock"));
  }
}

TEST_F(World, WorldFileFaults) {
  options::ViewerOptions missing = options({"--world", "nowhere.txt"});
  EXPECT_EQ(load_world(missing).error(), "nowhere.txt: No such file or directory");
  write_file(dir_ / "bad.txt", "map hub scenes/hub.tarnwick\nweather fair\n");
  options::ViewerOptions bad = options({"--world", "bad.txt"});
  EXPECT_EQ(load_world(bad).error(), "bad.txt: line 2: `weather` is not something a game has");
  write_file(dir_ / "latin1.txt", "map hub scenes/hub.tarnwick Caf\xe9\nhub hub\n");
  options::ViewerOptions latin1 = options({"--world", "latin1.txt"});
  EXPECT_EQ(load_world(latin1).error(), "latin1.txt: stream did not contain valid UTF-8");
}

// --- The built program -----------------------------------------------------

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game_);
    fs::copy_file(TARNWICK_PROGRAM, program_);
    save_scene(game_ / "scenes" / "quarry.tarnwick", listing_scene());
  }
  Outcome start(const std::vector<std::string>& args) { return run_program(program_, args, game_, NO_DISPLAY); }
  // The error record and the last line; the scene's load record or the
  // error box's text (without a display) may stand between.
  static void expect_error(const Outcome& o, const std::string& message) {
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("ERROR tarnwick_viewer::desktop] " + message + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with("\nError: " + message + "\n")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path program_ = game_ / "tarnwick";
};

TEST_F(Run, ListsInstancesNearAPoint) {
  for (bool stream : {false, true}) {
    std::vector<std::string> args = {"--instances-near", "0,0,0,10", "scenes/quarry.tarnwick"};
    if (stream) args.push_back("--stream");
    Outcome o = start(args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, LISTING);
  }
}

TEST_F(Run, GameTxtRunWordsComeFirst) {
  write_file(game_ / "game.txt", "run --instances-near\nmaps https://maps.example/quarry\n");
  Outcome o = start({"0,0,0,10", "scenes/quarry.tarnwick"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, LISTING);
}

TEST_F(Run, FaultsEndWithTheirMessage) {
  write_file(game_ / "path.txt", "0 0 0 0 1 0 0 1\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--instances-near", "0,0,0,1", "scenes/missing.tarnwick"}, "scenes/missing.tarnwick: No such file or directory"},
      {{"--instances-near", "0,0,0", "scenes/quarry.tarnwick"}, "--instances-near expects x,y,z,radius"},
      // The scene is opened before the flyover refuses a streamed one.
      {{"--flyover", "path.txt", "--stream", "scenes/missing.tarnwick"}, "scenes/missing.tarnwick: No such file or directory"},
      {{"--flyover", "path.txt", "--stream", "scenes/quarry.tarnwick"}, std::string(FLYOVER_STREAM_ERROR)},
      // The flyover comes before the capture; a bad path is refused before the GPU starts.
      {{"--flyover", "path.txt", "--capture", "shot.png", "scenes/quarry.tarnwick"}, "line 1: expected 7 numbers, found 8"},
      {{"--flyover", "missing.path", "scenes/quarry.tarnwick"}, "missing.path: No such file or directory"},
      // An empty picture is refused when the run starts, after the scene opened.
      {{"--capture", "shot.png", "--size", "0x0", "scenes/missing.tarnwick"}, "scenes/missing.tarnwick: No such file or directory"},
      {{"--capture", "shot.png", "--size", "640x0", "scenes/quarry.tarnwick"},
       "the capture needs pictures of at least 1x1 pixels, not 640x0 (--size)"},
      {{"--flyover", "path.txt", "--size", "0x480", "scenes/quarry.tarnwick"},
       "the flyover needs pictures of at least 1x1 pixels, not 0x480 (--size)"},
      // The window clamps its size itself; without a display the event loop
      // can't start, with SDL's words.
      {{"--size", "0x0", "scenes/quarry.tarnwick"}, "x11 not available"},
      {{"scenes/quarry.tarnwick"}, "x11 not available"},
      {{"--world", "missing.txt"}, "missing.txt: No such file or directory"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_error(start(args), message);
  }
}

TEST_F(Run, NoRegularFileAndLongPathsAreRefusedInFewWords) {
  ASSERT_EQ(::mkfifo((game_ / "fifo.path").c_str(), 0600), 0);
  // Near the most one argument may be.
  const std::string long_path(128 * 1024 - 8, 'w');
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--flyover", "fifo.path", "scenes/quarry.tarnwick"}, "fifo.path: not a regular file"},
      {{"--instances-near", "0,0,0,1", "fifo.path"}, "fifo.path: not a regular file"},
      {{"--world", long_path}, excerpt(long_path) + ": File name too long"},
      {{"--instances-near", "0,0,0,1", long_path}, excerpt(long_path) + ": File name too long"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args).substr(0, 100));
    const Outcome o = start(args);
    expect_error(o, message);
    EXPECT_LT(o.err.size(), 4 * EXCERPT_BYTES + 400);
  }
}

// Capture input that can reach nothing is refused before the GPU starts: on
// a machine where no GPU can start, the run ends with the option's message,
// and only input that can reach the game gets as far as the GPU's.
TEST_F(Run, CaptureInputIsCheckedBeforeTheGpuStarts) {
  save_scene(game_ / "scenes" / "sample.tarnwick", render::testing::sample_scene(render::testing::SampleSize::Tiny));
  const std::string without = " does nothing without play: the capture plays with --play, --game or --world and a "
                              "scene whose gameplay starts";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--press", "get_out@1", "scenes/sample.tarnwick"}, "--press get_out@1" + without},
      {{"--hold", "KeyW@0-9", "scenes/sample.tarnwick"}, "--hold KeyW@0-9" + without},
      {{"--mouse", "40@3", "scenes/sample.tarnwick"}, "--mouse 40@3" + without},
      {{"--mouse-down", "-2@0", "scenes/sample.tarnwick"}, "--mouse-down -2@0" + without},
      {{"--play", "--press", "nosuch@1", "scenes/sample.tarnwick"}, "--press expects an action of the scene's bindings ("},
      {{"--play", "--hold", "KeyZ@0-2", "scenes/sample.tarnwick"}, "--hold expects a key that the scene's bindings use ("},
      {{"--camera", "0,2,10,0,0", "--move", "600000", "scenes/quarry.tarnwick"},
       "--move 600000 takes the camera to x 36000000, z 10 by frame 60, past the 1000000 m a scene reaches along x and z"},
  };
  // No back end of this name runs here: no GPU can start.
  setenv(render::gpu::BACKEND_VARIABLE, "metal", 1);
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> capture = {"--capture", "shot.png"};
    capture.insert(capture.end(), args.begin(), args.end());
    const Outcome o = start(capture);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_THAT(o.err, ::testing::HasSubstr("\nError: " + message)) << o.err;
    EXPECT_FALSE(fs::exists(game_ / "shot.png"));
  }
  // Input that reaches the game passes: the GPU's failure ends the run.
  const Outcome reached = start({"--capture", "shot.png", "--play", "--press", "get_out@1", "--hold", "KeyW@0-9",
                                 "--mouse", "40@3", "scenes/sample.tarnwick"});
  unsetenv(render::gpu::BACKEND_VARIABLE);
  EXPECT_EQ(reached.exit_code, 1);
  EXPECT_THAT(reached.err, ::testing::HasSubstr("\nError: no suitable GPU adapter")) << reached.err;
}

// Any run but the capture says in the log that it leaves the capture's own
// input out.
TEST_F(Run, OtherRunsSayTheyLeaveTheCapturesInputOut) {
  const Outcome o = start({"--instances-near", "0,0,0,10", "--press", "jump@1", "--move", "2", "scenes/quarry.tarnwick"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, LISTING);
  EXPECT_THAT(o.err, ::testing::HasSubstr("WARN  tarnwick_viewer::desktop::native] --press and --move only drive a capture "
                                          "(--capture): this run leaves them out\n"));
  // Without a display the window can't start, but the line comes first.
  const Outcome windowed = start({"--hold", "KeyW@0-9", "scenes/quarry.tarnwick"});
  EXPECT_THAT(windowed.err, ::testing::HasSubstr("] --hold only drives a capture (--capture): this run leaves it out\n"));
}

// One copy of the game a save folder: the folder's lock, held by another
// copy (here the test), ends the game's start before it reads or writes
// anything there, also once the lock file beside the profile is removed. A
// trial's folder is a save folder of its own, and a run that never writes
// the profile takes no lock.
TEST_F(Run, OneCopyOfTheGameASaveFolder) {
  write_file(game_ / "world.txt", "map quarry scenes/quarry.tarnwick Quarry\nhub quarry\n");
  write_file(game_ / "save" / "profile.txt", "day 3\nmoney 40\n");
  const auto running = [&](const std::string& folder) {
    return "the game is already running from " + (game_ / folder).string() +
           ": close that copy first, as two copies would write over each other's progress";
  };
  auto held = lock_folder(game_ / "save", gameplay::profile::PROFILE_LOCK);
  ASSERT_TRUE(held);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // none for a run that ends well
    std::string out;    // how the output of one that ends well begins
  };
  const std::vector<Case> cases = {
      {{"--world", "world.txt"}, running("save"), ""},
      // Past the lock, the game gets as far as its window, which needs a
      // display.
      {{"--world", "world.txt", "--trial", "trial"}, "x11 not available", ""},
      {{"--world", "world.txt", "--instances-near", "0,0,0,10"}, "", LISTING},
      {{"--world", "world.txt", "--capture", "shot.png", "--size", "1x0"},
       "the capture needs pictures of at least 1x1 pixels, not 1x0 (--size)", ""},
      // What the run would refuse or only tell is no game played.
      {{"--world", "world.txt", "--help"}, "", "Usage: tarnwick "},
      {{"--world", "world.txt", "--size", "wide"}, "--size expects WxH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = start(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(o.exit_code, 0) << o.err;
      EXPECT_THAT(o.out, ::testing::StartsWith(c.out));
    } else {
      expect_error(o, c.error);
    }
    EXPECT_EQ(read_file(game_ / "save" / "profile.txt"), "day 3\nmoney 40\n");
  }
  // The lock file removed (by a clean-up, or by hand) lets no second copy
  // in: the one made in its place is locked, but the folder is not free.
  fs::remove(game_ / "save" / gameplay::profile::PROFILE_LOCK);
  expect_error(start({"--world", "world.txt"}), running("save"));
  EXPECT_EQ(read_file(game_ / "save" / "profile.txt"), "day 3\nmoney 40\n");
  // Nothing else was made there: no profile put aside, no temporary.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(game_ / "save")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"profile.lock", "profile.txt"}));

  // The trial's folder, held.
  fs::create_directories(game_ / "trial");
  auto trial_held = lock_folder(game_ / "trial", gameplay::profile::PROFILE_LOCK);
  ASSERT_TRUE(trial_held);
  expect_error(start({"--world", "world.txt", "--trial", "trial"}), running("trial"));

  // Let go, the lock is the next copy's.
  held->release();
  expect_error(start({"--world", "world.txt"}), "x11 not available");
  EXPECT_EQ(read_file(game_ / "save" / "profile.txt"), "day 3\nmoney 40\n");

  // What stands in the lock's way is named, and ends the start.
  fs::remove(game_ / "save" / gameplay::profile::PROFILE_LOCK);
  fs::create_directory(game_ / "save" / gameplay::profile::PROFILE_LOCK);
  expect_error(start({"--world", "world.txt"}),
               "save/profile.lock can't be locked (Is a directory), so the game can't make sure that no other copy "
               "of it plays from save");
}

// The second copy's words reach the player in the error box, captioned with
// the game's title, and on standard error; the first copy's log, which
// game.txt names, is left as it was.
TEST(SecondCopy, IsToldInTheErrorBoxAndLeavesTheLogAlone) {
  TempDir dir;
  write_file(dir / "game.txt", "title Quarry Trials\nlog logs/game.log\n");
  write_file(dir / "world.txt", "map quarry scenes/quarry.tarnwick Quarry\nhub quarry\n");
  const std::string first_log = "[2026-12-13T07:10:45Z INFO  tarnwick_viewer::desktop::native] the first copy's\n";
  write_file(dir / "logs" / "game.log", first_log);
  fs::create_directories(dir / "save");
  auto held = lock_folder(dir / "save", gameplay::profile::PROFILE_LOCK);
  ASSERT_TRUE(held);
  const Outcome o = in_child([&] {
    return app_main({"--world", "world.txt"}, dir.path(), start::run, [&](const std::string& caption, const std::string& text) {
      write_file(dir / "box", caption + "|" + text);
    });
  });
  const std::string words = "the game is already running from " + (dir / "save").string() +
                            ": close that copy first, as two copies would write over each other's progress";
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_EQ(read_file(dir / "box"), "Quarry Trials|" + words);
  EXPECT_THAT(o.err, ::testing::HasSubstr("ERROR tarnwick_viewer::desktop] " + words + "\n"));
  EXPECT_TRUE(o.err.ends_with("\nError: " + words + "\n")) << o.err;
  EXPECT_EQ(read_file(dir / "logs" / "game.log"), first_log);
  EXPECT_FALSE(fs::exists(dir / "save" / "profile.txt"));
}

TEST_F(Run, AGameWithMapSitesWaitsBeforeOpeningTheScene) {
  write_file(game_ / "game.txt", "maps https://maps.example/quarry\n");
  // The default scene is missing, yet the run reaches the windowed game.
  expect_error(start({}), "x11 not available");
  // A capture opens the scene at once: without one named, the default map
  // must be there.
  expect_error(start({"--capture", "shot.png"}),
               "no scene was given, and the default map assets/temple.tarnwick is not in " + game_.string() +
                   "; bash scripts/run makes and captures the sample scene, then tarnwick --play "
                   "out/sample.tarnwick plays it; tarnwick --help lists the options");
  expect_error(start({"--capture", "shot.png", "assets/temple.tarnwick"}),
               "assets/temple.tarnwick: No such file or directory");
}

}  // namespace
}  // namespace tarnwick::viewer::start
