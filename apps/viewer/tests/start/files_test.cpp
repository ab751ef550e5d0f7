// Every file the program reads names the most bytes its kind may hold, and
// only regular files are read: a FIFO, a device or a folder named where a
// file belongs is refused at once, never waited on or read without end. And
// a path quoted in a message is cut like any other input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "capture.h"
#include "child.h"
#include "desktop.h"
#include "files.h"
#include "logged.h"
#include "options.h"
#include "play_setup.h"
#include "run.h"
#include "scene_open.h"
#include "sound.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::viewer::start {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace testing_support;

Expected<options::ViewerOptions, std::string> parse(std::vector<std::string> args) {
  return options::parse_options(args);
}

// A folder holding each kind of file that is refused: a FIFO with no
// writer, a link to a device that never ends, a folder, and a file one byte
// past a limit (sparse, so nothing is written).
struct Refused {
  TempDir dir;
  fs::path fifo = dir / "fifo";
  fs::path device = dir / "zero";
  fs::path folder = dir / "folder";

  Refused() {
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    fs::create_symlink("/dev/zero", device);
    fs::create_directories(folder);
  }
  fs::path oversize(const std::string& name, std::uint64_t limit) const {
    const fs::path path = dir / name;
    std::ofstream(path).put('#');
    fs::resize_file(path, limit + 1);
    return path;
  }
  // Each refused path and its message.
  std::vector<std::pair<fs::path, std::string>> cases(std::uint64_t limit) const {
    const fs::path big = oversize("big-" + std::to_string(limit), limit);
    return {{fifo, "not a regular file"},
            {device, "not a regular file"},
            {folder, "not a regular file"},
            {big, too_large(limit + 1, limit)}};
  }
};

TEST(FileKinds, TheWorldFileAndTheSceneOpenedWhole) {
  const Refused refused;
  for (const auto& [path, why] : refused.cases(common::files::LIST_LIMIT)) {
    SCOPED_TRACE(path.string());
    auto options = parse({"--world", path.string()});
    ASSERT_TRUE(options) << options.error();
    auto world = start::load_world(*options);
    ASSERT_FALSE(world);
    EXPECT_EQ(world.error(), path.string() + ": " + why);
  }
  for (const auto& [path, why] : refused.cases(common::files::SCENE_LIMIT)) {
    SCOPED_TRACE(path.string());
    auto whole = scene::check_maps(false, path);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), path.string() + ": " + why);
  }
  // A streamed scene is read piece by piece, but a FIFO or device is no
  // scene either.
  for (const fs::path& path : {refused.fifo, refused.device, refused.folder}) {
    auto streamed = scene::check_maps(true, path);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), path.string() + ": not a regular file");
  }
}

TEST(FileKinds, DescriptionFilesOfTheOptions) {
  const Refused refused;
  for (const auto& [path, why] : refused.cases(common::files::DESCRIPTION_LIMIT)) {
    for (const std::string option : {"--weather", "--ocean", "--effect"}) {
      const std::string value = option == "--effect" ? path.string() + "@0,0,0" : path.string();
      SCOPED_TRACE(option + " " + value);
      auto options = parse({option, value});
      ASSERT_FALSE(options);
      EXPECT_THAT(options.error(), EndsWith(" nor a file: " + why));
    }
  }
}

TEST(FileKinds, GameTxtEngineTxtAndSoundsArePassedOver) {
  const Refused refused;
  TempDir game;
  // game.txt a FIFO: no game.txt, and the start goes on at once.
  ASSERT_EQ(::mkfifo((game / "game.txt").c_str(), 0600), 0);
  EXPECT_FALSE(start::find_game_txt(game.path()));
  fs::remove(game / "game.txt");
  fs::create_symlink("/dev/zero", game / "game.txt");
  EXPECT_FALSE(start::find_game_txt(game.path()));

  // The sound folder: a FIFO, a device and an oversize sound are skipped
  // quietly like any unreadable file; engine.txt a FIFO is the built-in
  // engine.
  TempDir sounds;
  ASSERT_EQ(::mkfifo((sounds / "engine_idle.wav").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((sounds / "engine.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", sounds / "engine_low.wav");
  std::ofstream(sounds / "engine_mid.wav").put('R');
  fs::resize_file(sounds / "engine_mid.wav", common::files::SOUND_LIMIT + 1);
  const sound::SoundSet set = sound::load_sounds(sounds.path());
  EXPECT_TRUE(set.sounds.empty());
  EXPECT_EQ(sound::read_engine_desc(sounds.path()), sound::built_in_engine());
}

TEST(FileKinds, AGameFolderWithAFifoOrALinkToADevice) {
  TempDir game;
  write_file(game / "actor.txt", "name truck\n");
  ASSERT_EQ(::mkfifo((game / "blocked.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", game / "endless.txt");
  std::ofstream(game / "huge.txt").put('#');
  fs::resize_file(game / "huge.txt", common::files::GAMEPLAY_LIMIT + 1);
  // A picture is no text and passes without a word.
  write_file(game / "chart.png", "\x89PNG\r\n\x1a\n\xff");

  std::vector<asset::GameplayFile> read;
  const std::vector<std::string> log = logged_by([&] {
    auto listed = scene::read_game_folder(game.path(), "", read);
    EXPECT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& file : read) names.push_back(file.name);
    if (names != std::vector<std::string>{"actor.txt"}) std::abort();
  });
  const std::string warned[] = {(game / "blocked.txt").string() + ": not a regular file",
                                (game / "endless.txt").string() + ": not a regular file",
                                (game / "huge.txt").string() + ": " + too_large(common::files::GAMEPLAY_LIMIT + 1, common::files::GAMEPLAY_LIMIT)};
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_THAT(log[i], EndsWith("] " + warned[i]));
}

TEST(QuotedPaths, LongPathsAreCutInEveryMessage) {
  // Paths longer than the system takes: each message quotes their first
  // part only, whatever the length.
  const std::string huge = "/" + std::string(10'000'000, 'p');
  const std::string cut = excerpt(huge);
  auto world_options = parse({"--world", huge});
  ASSERT_TRUE(world_options);
  auto world = start::load_world(*world_options);
  ASSERT_FALSE(world);
  EXPECT_EQ(world.error(), cut + ": File name too long");
  auto scene = scene::check_maps(false, huge);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().text(), cut + ": File name too long");
  auto picture = headless::write_png(huge + "/shot.png", 1, 1, std::vector<std::uint8_t>(4, 0));
  ASSERT_FALSE(picture);
  EXPECT_LT(picture.error().size(), 2 * EXCERPT_BYTES);

  auto game_options = parse({"--play", "--game", huge});
  ASSERT_TRUE(game_options);
  const scene::OpenedScene empty{asset::SceneFile{}};
  const std::vector<std::string> log = logged_by([&] {
    if (scene::play_inputs(*game_options, empty)) std::abort();
  });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], EndsWith("] --game " + cut + ": File name too long"));
}

}  // namespace
}  // namespace tarnwick::viewer::start
