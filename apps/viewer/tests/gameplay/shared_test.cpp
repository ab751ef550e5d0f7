/*
 * Tests how actors marked shared in a map's scene.game are matched with the shared file's
 * placements once both scenes are joined. The early tests check the parsing of actor lines and the
 * decision whether a map needs the shared file. The later ones build a joined SceneIndex, run
 * apply_shared_file on it, then read back the instance transforms and the rewritten gameplay text,
 * or the error. The base given to joined_scene has to agree with JoinBases::instance_base wherever
 * an actor has instances.
 */
#include <gtest/gtest.h>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "shared.h"

namespace tarnwick::viewer::gameplay::shared {
namespace {

using asset::GameplayFile;
using asset::SceneIndex;

// Column-major, as glm::make_mat4 reads it: the offset fills elements 12 to 14, not the end of
// each row.
std::array<float, 16> translation(float x, float y, float z) {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

glm::vec3 apply(const std::array<float, 16>& transform, glm::vec3 point) {
  return glm::vec3(glm::make_mat4(transform.data()) * glm::vec4(point, 1.0f));
}

// The tolerance absorbs the rounding that a turn by a yaw angle brings in.
void expect_near(glm::vec3 a, glm::vec3 b) {
  EXPECT_NEAR(a.x, b.x, 1e-4f);
  EXPECT_NEAR(a.y, b.y, 1e-4f);
  EXPECT_NEAR(a.z, b.z, 1e-4f);
}

// A joined scene of `count` instances, the shared file's from `base` on,
// each standing at (10 + k, 0, 0).
SceneIndex joined_scene(std::uint32_t count, std::uint32_t base, std::string map_gameplay) {
  SceneIndex index;
  for (std::uint32_t i = 0; i < count; ++i) {
    asset::Instance instance;
    // The map's own instances all stand at x = -50, so one moved by mistake is easy to tell from
    // the shared ones.
    instance.transform = i < base ? translation(-50.0f, 0, 0) : translation(10.0f + static_cast<float>(i - base), 0, 0);
    index.instances.push_back(instance);
  }
  // The map's text is gameplay_files[0], the entry the tests read back by index.
  index.gameplay_files.push_back(GameplayFile{"scene.game", std::move(map_gameplay)});
  return index;
}

TEST(SharedActors, ActorLinesKeepTheirNumbersAndSkipTheRest) {
  const std::string text =
      "# the quarry\r\n"
      "actor crane.actor 1 2 3 90 speed=2\r\n"
      "actor broken.actor 1 2\n"
      "\n"
      "blocker 0 0 0 1 1 1 0\n"
      "  actor\tcrate.actor 0 0 5 45 instances=2+3 shared\n";
  const std::vector<ActorEntry> entries = actor_lines(text);
  ASSERT_EQ(entries.size(), 2u);
  // A carriage return stays in its line and is white space to the words.
  EXPECT_EQ(entries[0].line, 1u);
  EXPECT_EQ(entries[0].placement.file, "crane.actor");
  EXPECT_FALSE(entries[0].placement.shared);
  EXPECT_EQ(entries[1].line, 5u);
  EXPECT_EQ(entries[1].placement.file, "crate.actor");
  EXPECT_TRUE(entries[1].placement.shared);
  // The text gives first+count, the pair holds first and end: 2+3 is instances 2, 3 and 4, so the
  // end is 5.
  EXPECT_EQ(entries[1].placement.instances, (std::pair<std::uint32_t, std::uint32_t>{2, 5}));
}

TEST(SharedActors, OnlyASharedActorNeedsTheSharedFile) {
  const std::vector<std::pair<std::vector<GameplayFile>, bool>> cases = {
      {{}, false},
      {{{"other.game", "actor crate.actor 0 0 0 0 shared\n"}}, false},
      {{{"scene.game", "actor crate.actor 0 0 0 0\nactor crane.actor 0 0 0 0\n"}}, false},
      {{{"scene.game", "actor crate.actor 0 0 0 0\nactor crane.actor 0 0 0 0 shared\n"}}, true},
      // The first text of the name counts.
      {{{"scene.game", ""}, {"scene.game", "actor crate.actor 0 0 0 0 shared\n"}}, false},
  };
  for (const auto& [texts, uses] : cases) EXPECT_EQ(uses_shared_file(texts), uses) << ::testing::PrintToString(texts.size());
}

TEST(SharedActors, InstancesMoveFromTheSharedPlacementToTheMaps) {
  // Built at (10, 0, 0) facing yaw 0 over the shared file's instances 0 to 2;
  // the map wants it at (0, 0, 5) turned 90 degrees.
  SceneIndex joined = joined_scene(104, 100,
                                   "track laps.track\n"
                                   "actor crate.actor 0 0 5 90 shared\n"
                                   "actor crane.actor 1 1 1 0");
  // The range counts from the shared file's own first instance: 0+3 with base 100 is 100 to 102 in
  // the joined scene.
  const std::vector<GameplayFile> shared_texts = {{"scene.game", "actor crate.actor 10 0 0 0 instances=0+3\n"}};
  asset::JoinBases bases;
  bases.instance_base = 100;

  ASSERT_TRUE(apply_shared_file(joined, shared_texts, bases));

  // What stood at (10, 0, 0) now stands at (0, 0, 5); one metre along +x
  // there is one metre along -z here.
  expect_near(apply(joined.instances[100].transform, {0, 0, 0}), {0, 0, 5});
  // Instance 101 stood at x = 11, one metre along +x from the shared placement, so it lands at z =
  // 5 - 1 = 4.
  expect_near(apply(joined.instances[101].transform, {0, 0, 0}), {0, 0, 4});
  expect_near(apply(joined.instances[102].transform, {0, 0, 0}), {0, 0, 3});
  // Outside the range nothing moved.
  EXPECT_EQ(joined.instances[103].transform, translation(13, 0, 0));
  // Compared exactly, without a tolerance: an instance outside the range must keep its very same
  // floats.
  EXPECT_EQ(joined.instances[99].transform, translation(-50, 0, 0));

  // Only the shared line is rewritten, with its range in joined numbers. The other lines keep
  // their text and order, and the last one gains its line feed.
  EXPECT_EQ(joined.gameplay_files[0].text,
            "track laps.track\n"
            "actor crate.actor 0 0 5 90 instances=100+3 shared\n"
            "actor crane.actor 1 1 1 0\n");
}

TEST(SharedActors, FaultsOfTheSharedPlacement) {
  asset::JoinBases bases;
  bases.instance_base = 2;
  {
    SceneIndex joined = joined_scene(4, 2, "actor lamp.actor 0 0 0 0 shared\n");
    auto applied = apply_shared_file(joined, std::vector<GameplayFile>{{"scene.game", "actor crate.actor 0 0 0 0\n"}}, bases);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "lamp.actor is not in shared.tarnwick");
  }
  {
    SceneIndex joined = joined_scene(4, 2, "actor crate.actor 0 0 0 0 shared\n");
    // Four joined instances less the base of 2 leave the shared file only its instances 0 and 1,
    // so 1+5 runs past the end.
    auto applied =
        apply_shared_file(joined, std::vector<GameplayFile>{{"scene.game", "actor crate.actor 0 0 0 0 instances=1+5\n"}}, bases);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "shared.tarnwick has no instance 4 for crate.actor");
  }
}

TEST(SharedActors, AnActorWithoutInstancesKeepsItsLineAndTheTextEndsInALineFeed) {
  SceneIndex joined = joined_scene(2, 1, "actor sign.actor 3 0 3 0 shared");
  ASSERT_TRUE(apply_shared_file(joined, std::vector<GameplayFile>{{"scene.game", "actor sign.actor 0 0 0 0\n"}}, {}));
  EXPECT_EQ(joined.gameplay_files[0].text, "actor sign.actor 3 0 3 0 shared\n");
  // With no instance range there is nothing to move, though the map and the shared file place the
  // sign differently.
  EXPECT_EQ(joined.instances[1].transform, translation(10, 0, 0));
}

TEST(SharedActors, BorrowFaultsAreJoinErrors) {
  SceneIndex joined = joined_scene(1, 1, "");
  // A borrow of a mesh the lend list doesn't have.
  joined.gameplay_files.push_back(GameplayFile{"shared.borrows", "mesh 0 boulder\n"});
  // Both lines say mesh 0, so the differing name alone makes the borrow fail.
  auto applied = apply_shared_file(joined, std::vector<GameplayFile>{{"shared.lends", "mesh 0 pebble\n"}}, {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), std::string("the scenes cannot be joined: ") + std::string(asset::file::SHARED_MISMATCH));
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::shared
