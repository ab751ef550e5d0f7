// The sample scene that the main job captures and the golden tests render:
// the same bytes every time, a valid scene file, and what it promises.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::render::testing {
namespace {

TEST(SampleScene, WritesTheSameBytesEveryTimeAndReadsBackAsWritten) {
  for (SampleSize size : {SampleSize::Tiny, SampleSize::Full}) {
    asset::SceneFile first = sample_scene(size);
    asset::SceneFile second = sample_scene(size);
    const asset::Bytes bytes = asset::testing::write_scene(first);
    EXPECT_EQ(asset::testing::write_scene(second), bytes);
    auto read = asset::file::read_scene(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, first);
  }
}

TEST(SampleScene, HoldsTerrainMeshesTexturesAndTwoLights) {
  struct Case {
    SampleSize size;
    std::uint32_t edge;
    std::uint64_t least_triangles;
  };
  for (const Case& c : {Case{SampleSize::Tiny, 16, 300}, Case{SampleSize::Full, 256, 10000}}) {
    const asset::SceneFile scene = sample_scene(c.size);
    const asset::SceneIndex& index = scene.index;
    // Terrain, ball, box, column, rock, the truck's body and its wheel.
    EXPECT_EQ(index.meshes.size(), 7u);
    EXPECT_GE(index.source_triangles, c.least_triangles);
    EXPECT_EQ(index.lights.size(), sample::LIGHT_COUNT);
    for (const asset::Light& light : index.lights) {
      // Low over the ground, reaching it.
      const float above = light.position[1] - sample::terrain_height(light.position[0], light.position[2]);
      EXPECT_GT(above, 0.5f);
      EXPECT_LT(above, light.range);
    }
    // Textured and plain materials; every layer named exists.
    std::set<std::int32_t> layers;
    for (const asset::Material& m : index.materials) layers.insert(m.texture_layer);
    EXPECT_TRUE(layers.contains(-1));
    EXPECT_EQ(index.texture_layers.size(), 2u);
    EXPECT_LT(*layers.rbegin(), static_cast<std::int32_t>(index.texture_layers.size()));
    EXPECT_EQ(index.texture_edge, c.edge);
    EXPECT_FALSE(index.block_compressed);
    // Meshes of different sizes: the terrain, then smaller things.
    ASSERT_TRUE(index.starting_view.has_value());
    EXPECT_LT(index.starting_view->pitch, 0.0f);
    std::set<std::uint32_t> used;
    for (const asset::Instance& instance : index.instances) used.insert(instance.mesh);
    EXPECT_EQ(used.size(), index.meshes.size());

    // Played: its gameplay, and collision for the terrain and the things
    // on it but not for the actors' own pieces.
    EXPECT_EQ(index.gameplay_files.front().name, "scene.game");
    ASSERT_TRUE(scene.collision_shapes);
    const asset::SceneCollision& collision = *scene.collision_shapes;
    ASSERT_TRUE(collision.height_field);
    const asset::HeightField& field = *collision.height_field;
    for (const auto& [x, z] : {std::pair(0.0f, 0.0f), std::pair(-12.0f, 30.0f), std::pair(38.0f, -40.0f)}) {
      const auto c = static_cast<std::size_t>((x - field.origin_x) / field.spacing_x);
      const auto r = static_cast<std::size_t>((z - field.origin_z) / field.spacing_z);
      EXPECT_FLOAT_EQ(field.heights[r * field.columns + c], sample::terrain_height(x, z));
    }
    ASSERT_EQ(collision.instance_map.size(), index.instances.size());
    for (std::uint32_t i = 0; i < collision.instance_map.size(); ++i) {
      const bool played = i == 0 || (i >= sample::TRUCK_FIRST_INSTANCE && i <= sample::DRIVER_INSTANCE);
      EXPECT_EQ(collision.instance_map[i] == asset::NO_SHAPE, played) << i;
    }
  }
}

}  // namespace
}  // namespace tarnwick::render::testing
