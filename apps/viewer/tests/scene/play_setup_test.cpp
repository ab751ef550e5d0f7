// The app's side of play set-up without a GPU: the gameplay folder read in
// name order, the gameplay and collision gathered with a log line for each
// thing missing, the play frame's messages logged, and the actors' lamps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "logged.h"
#include "play_setup.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::scene {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string INFO = "INFO  tarnwick_viewer::desktop::native] ";
const std::string WARN = "WARN  tarnwick_viewer::desktop::native] ";
const std::string ERROR = "ERROR tarnwick_viewer::desktop::native] ";
const std::string NO_GAMEPLAY = WARN + "--play: this scene has no gameplay, so there is nothing to play";
const std::string NO_COLLISION = WARN + "this scene has no collision: rebake it to walk on it";

options::ViewerOptions with_play(std::optional<fs::path> game = std::nullopt) {
  options::ViewerOptions o;
  o.play = true;
  o.game = std::move(game);
  return o;
}

TEST(ReadGameFolder, FilesBelowTheFolderInNameOrder) {
  TempDir dir;
  write_file(dir / "c.txt", "sea");
  write_file(dir / "a" / "b.txt", "bee");
  write_file(dir / "a" / "bad.bin", std::string("\xff\xfe", 2));  // not UTF-8: skipped
  write_file(dir / "ab", "after a/, since a is shorter");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "far.txt", "far");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a" / "link");  // not followed
  fs::create_symlink(dir / "c.txt", dir / "d.txt");                    // a file is read through its link
  std::vector<asset::GameplayFile> files;
  ASSERT_TRUE(read_game_folder(dir / "a", "x/", files));
  ASSERT_TRUE(read_game_folder(dir.path(), "", files));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : files) got.emplace_back(f.name, f.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"x/b.txt", "bee"},
                     {"a/b.txt", "bee"},
                     {"ab", "after a/, since a is shorter"},
                     {"c.txt", "sea"},
                     {"d.txt", "sea"},
                     {"elsewhere/far.txt", "far"},
                 }));
  EXPECT_FALSE(read_game_folder(dir / "missing", "", files));
}

TEST(PlayInputs, EachThingMissingHasItsLogLine) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  write_file(dir / "game" / "scene.game", "actor a.actor 0 0 0 0\n");
  asset::SceneFile sample = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  asset::SceneFile bare = sample;
  bare.index.gameplay_files.clear();
  asset::SceneFile no_collision = sample;
  no_collision.collision_shapes.reset();

  struct Case {
    std::string name;
    options::ViewerOptions options;
    asset::SceneFile scene;
    bool plays;
    std::vector<std::string> lines;
  };
  const std::string missing = (dir / "missing").string();
  const std::vector<Case> cases = {
      {"no play", options::ViewerOptions(), sample, false, {}},
      {"the scene's own", with_play(), sample, true, {}},
      {"a --game folder", with_play(dir / "game"), sample, true, {}},
      {"an empty --game folder", with_play(dir / "empty"), sample, false, {NO_GAMEPLAY}},
      {"a missing --game folder", with_play(dir / "missing"), sample, false,
       {ERROR + "--game " + missing + ": No such file or directory"}},
      {"no gameplay", with_play(), bare, false, {NO_GAMEPLAY}},
      {"no collision", with_play(), no_collision, true, {NO_COLLISION}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenedScene scene{c.scene};
    EXPECT_EQ(logged_by([&] {
                const auto inputs = play_inputs(c.options, scene);
                if (inputs.has_value() != c.plays) std::_Exit(3);
                if (inputs && inputs->collision.has_value() != c.scene.collision_shapes.has_value()) std::_Exit(4);
              }),
              c.lines);
  }
  // The folder's files replace the scene's.
  const auto inputs = play_inputs(with_play(dir / "game"), OpenedScene{sample});
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->gameplay.size(), 1u);
  EXPECT_EQ(inputs->gameplay[0].name, "scene.game");
  // All but the table of the nugget slots joined onto the scene, unless the
  // folder has one of its own.
  asset::SceneFile joined = sample;
  joined.index.gameplay_files.push_back({"nugget.slots", "slot 17 8\n"});
  const auto with_table = play_inputs(with_play(dir / "game"), OpenedScene{joined});
  ASSERT_TRUE(with_table);
  ASSERT_EQ(with_table->gameplay.size(), 2u);
  EXPECT_EQ(with_table->gameplay[1], joined.index.gameplay_files.back());
  write_file(dir / "own" / "scene.game", "actor a.actor 0 0 0 0\n");
  write_file(dir / "own" / "nugget.slots", "slot 1 2\n");
  const auto own = play_inputs(with_play(dir / "own"), OpenedScene{joined});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->gameplay.size(), 2u);
  EXPECT_EQ(own->gameplay[0].text, "slot 1 2\n");
}

TEST(PlayInputs, AStreamedScenesCollisionIsReadFromItsFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::map<std::size_t, asset::Bytes> blocks;
    std::vector<std::string> lines;
  };
  const asset::SceneCollision expected = *render::testing::sample_scene(render::testing::SampleSize::Tiny).collision_shapes;
  const asset::Bytes garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  const fs::path file = dir / "streamed.tarnwick";
  const std::string bad = ERROR + "the scene's collision can't be read: " + file.string() + ": " +
                          asset::SceneError(asset::SceneErrorKind::BadCollision).message();
  const std::vector<Case> cases = {
      {"whole blocks", {}, {}},
      {"a block that doesn't inflate", {{0, garbage}}, {bad, NO_COLLISION}},
      {"a block that inflates past its size",
       {{0, asset::testing::deflate_raw(asset::Bytes(100000, 7))}},
       {bad, NO_COLLISION}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
    asset::testing::WriteOptions damage;
    damage.collision_blocks = c.blocks;
    const asset::Bytes bytes = asset::testing::write_scene(scene, damage);
    write_file(file, std::string(bytes.begin(), bytes.end()));
    auto index = open_streamed_scene(file);
    ASSERT_TRUE(index) << index.error().text();
    options::ViewerOptions options = with_play();
    options.scene = file;
    const OpenedScene opened{std::move(*index)};
    EXPECT_EQ(logged_by([&] { play_inputs(options, opened); }), c.lines);
    if (c.lines.empty()) {
      const auto inputs = play_inputs(options, opened);
      ASSERT_TRUE(inputs && inputs->collision);
      EXPECT_EQ(*inputs->collision, expected);
    }
  }
}

TEST(LogPlayMessages, ProblemsAreErrorsAndTheRestInformation) {
  EXPECT_EQ(logged_by([] {
              log_play_messages({{"lap 1 started", false}, {"step 3, crab: on_tick: boom", true}});
            }),
            (std::vector<std::string>{INFO + "lap 1 started", ERROR + "step 3, crab: on_tick: boom"}));
}

// The sample's gameplay played without a renderer, on the scene's own
// instance transforms.
struct Listed final : instances::SceneInstances {
  std::vector<instances::Matrix> t;
  explicit Listed(const asset::SceneIndex& index) {
    for (const auto& i : index.instances) t.push_back(i.transform);
  }
  std::optional<instances::Matrix> transform(std::uint32_t i) const override {
    return i < t.size() ? std::optional(t[i]) : std::nullopt;
  }
  void set_transform(std::uint32_t i, const instances::Matrix& m, bool) override {
    if (i < t.size()) t[i] = m;
  }
};

TEST(ShellRequests, WalkingAndPuttingTheTruckWhereItWasLeft) {
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  Listed listed(scene.index);
  auto made = game::play::Game::create(listed, scene.index.gameplay_files, &*scene.collision_shapes);
  ASSERT_TRUE(made);
  game::play::Game& game = *made;
  game::input::InputState input;
  game.frame(1.0 / 60.0, input, listed);
  const auto truck = *game.truck();
  const auto walker = game.walker->entity;
  EXPECT_EQ(logged_by([&] {
              carry_out_walk(game);  // out
              game.set_transform(walker, {0.0f, 50.0f, 0.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
              carry_out_walk(game);  // too far to get in
              game.set_transform(walker, game.transform_of(truck)->first + glm::vec3(2.0f, 0.0f, 0.0f),
                                 glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
              carry_out_walk(game);  // in
              carry_out_place_truck(game, {1.5f, 2.0f, -3.25f}, 90.0f);
              if (glm::distance(game.transform_of(truck)->first, glm::vec3(1.5f, 2.08f, -3.25f)) > 1e-5f) std::_Exit(5);
            }),
            (std::vector<std::string>{INFO + "driver: out of the truck", INFO + "driver: stays where they are",
                                      INFO + "driver: back in the truck",
                                      INFO + "the truck is where it was left: [1.5, 2, -3.25]"}));

  // Without a truck the place is logged and nothing moves.
  game::play::Game& same = game;
  same.played.reset();
  EXPECT_EQ(logged_by([&] {
              carry_out_place_truck(same, {7.0f, 0.0f, 7.0f}, 0.0f);
              carry_out_walk(same);
            }),
            (std::vector<std::string>{INFO + "the truck is where it was left: [7, 0, 7]",
                                      INFO + "driver: stays where they are"}));
}

TEST(FindLamps, GlowingInstancesOfTheActorsBehindOrInFront) {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  game::play::Game game = [&] {
    Listed listed(scene.index);
    auto made = game::play::Game::create(listed, scene.index.gameplay_files, nullptr);
    return std::move(made).value();
  }();
  asset::SceneIndex index = scene.index;
  namespace sample = render::testing::sample;
  const std::uint32_t body = sample::TRUCK_FIRST_INSTANCE, rear_left = body + 3, driver = sample::DRIVER_INSTANCE;
  // The rear left wheel and the driver glow; the wheel's mesh lies behind
  // z = 1, the driver's exactly at it (which counts as in front).
  const std::uint32_t glowing = static_cast<std::uint32_t>(index.materials.size());
  index.materials.push_back(index.materials[index.instances[body].material]);
  index.materials.back().emissive = {0.0f, 0.0f, 2.0f};
  const std::uint32_t cloth = static_cast<std::uint32_t>(index.materials.size());
  index.materials.push_back(index.materials[index.instances[driver].material]);
  index.materials.back().emissive = {0.5f, 0.0f, 0.0f};
  index.instances[rear_left].material = glowing;
  index.instances[driver].material = cloth;
  index.meshes.push_back(index.meshes[index.instances[rear_left].mesh]);
  index.meshes.back().quant_origin[2] = 1.2f;
  index.instances[rear_left].mesh = static_cast<std::uint32_t>(index.meshes.size() - 1);
  index.meshes.push_back(index.meshes[index.instances[driver].mesh]);
  index.meshes.back().quant_origin[2] = 1.0f;
  index.instances[driver].mesh = static_cast<std::uint32_t>(index.meshes.size() - 1);
  // A glowing instance that no actor moves is no lamp.
  index.instances[0].material = glowing;

  const Lamps lamps = find_lamps(game, index);
  EXPECT_EQ(lamps.behind, std::vector<std::uint32_t>{rear_left});
  EXPECT_EQ(lamps.in_front, std::vector<std::uint32_t>{driver});

  // Pieces past the instances or with a material past the list are passed over.
  index.instances[driver].material = 1000;
  index.instances.resize(rear_left + 1);
  const Lamps fewer = find_lamps(game, index);
  EXPECT_EQ(fewer.behind, std::vector<std::uint32_t>{rear_left});
  EXPECT_TRUE(fewer.in_front.empty());
}

}  // namespace
}  // namespace tarnwick::viewer::scene
