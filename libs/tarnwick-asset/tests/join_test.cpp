// Joining a second scene onto a first.

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/asset/paged.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;

SceneFile first_scene() {
  SceneFile s;
  auto quad = t::add_mesh(s, t::quad_mesh(), true);
  auto grid = t::add_mesh(s, t::grid_mesh(3, 2, 1));
  t::add_texture_layer(s, 256, false, 1);
  for (int i = 0; i < 5; ++i) t::add_texture_layer(s, 256, false, static_cast<std::uint8_t>(i));  // six in all
  s.index.glow = {8, {t::glow_map(8), t::glow_map(8, 2), t::glow_map(8, 3)}};
  auto m = t::add_material(s, 0, 2);
  t::add_instance(s, quad, m);
  t::add_instance(s, grid, m);
  s.index.skeletons = {Skeleton{{Joint{}}}};
  s.index.skins = {0};
  s.index.instance_skins = {0};  // shorter than the instances
  s.index.bone_lists.resize(3);
  s.index.meshes[grid].skin_offset = -1;
  s.index.entities = {{0, 2, {}, "farm"}};
  s.index.lights = {{{1, 1, 1}, 5, {1, 1, 1}, 0}};
  s.index.gameplay_files = {{"scene.game", "first"}};
  s.index.sea = Sea{0, "coastal"};
  s.index.hierarchy_depth = 3;
  s.collision_shapes = SceneCollision{{t::box_shape(1)}, {0, NO_SHAPE}, std::nullopt};
  return s;
}

SceneFile second_scene() {
  SceneFile s;
  auto quad = t::add_mesh(s, t::quad_mesh(9), true);
  auto grid = t::add_mesh(s, t::grid_mesh(2, 2, 7));
  t::add_texture_layer(s, 256, false, 50);
  auto glowing = t::add_material(s, 0, 1);
  auto plain = t::add_material(s, -1, 0);
  t::add_instance(s, quad, glowing);
  t::add_instance(s, grid, plain);
  t::add_instance(s, grid, glowing);
  s.index.glow = {8, {t::glow_map(8, 9)}};
  s.index.skeletons = {Skeleton{{Joint{}, Joint{}}}};
  s.index.skins = {0, 0};
  s.index.instance_skins = {1};
  s.index.bone_lists.resize(5);
  s.index.meshes[grid].skin_offset = 1;
  Clip c;
  c.name = "sway";
  c.frames = 1;
  c.tracks = {{0, 1, 0, 1, {}, {}}, {0, 1, 0, 1, {}, {}}};
  c.rotation_keys.resize(1);
  c.translation_keys.resize(1);
  s.index.clips = {c};
  s.index.entities = {{1, 3, {}, "mill"}};
  s.index.lights = {{{2, 2, 2}, 6, {1, 0, 0}, 0}};
  s.index.gameplay_files = {{"scene.game", "second"}};
  s.index.hierarchy_depth = 2;
  s.collision_shapes = SceneCollision{{t::box_shape(2)}, {NO_SHAPE, NO_SHAPE, NO_SHAPE}, std::nullopt};
  return s;
}

SceneFile opened(SceneFile s) {
  auto r = file::read_scene(t::write_scene(s));
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : SceneFile{};
}

TEST(SceneJoin, WholeFilesJoinIntoAConsistentScene) {
  const SceneFile a0 = opened(first_scene());
  const SceneFile b0 = opened(second_scene());
  SceneFile a = a0;
  auto bases = join::join(a, b0);
  ASSERT_TRUE(bases.has_value()) << bases.error().message();
  EXPECT_EQ(*bases, (JoinBases{2, 2, 1, 1, 6}));
  const SceneIndex& x = a.index;
  const std::uint32_t C = static_cast<std::uint32_t>(a0.index.clusters.size());

  // Tables appended and rebased.
  EXPECT_EQ(x.clusters.size(), a0.index.clusters.size() + b0.index.clusters.size());
  EXPECT_EQ(x.instances[2].mesh, 2u);
  EXPECT_EQ(x.instances[3].mesh, 3u);
  EXPECT_EQ(x.instances[3].material, 2u);
  EXPECT_EQ(x.materials[1].glow_number(), 4u);   // 1 + three glow maps
  EXPECT_EQ(x.materials[1].texture_layer, 6);    // 0 + six layers
  EXPECT_EQ(x.materials[2].texture_layer, -1);
  EXPECT_EQ(x.meshes[3].skin_offset, 3 + 1 - static_cast<std::int32_t>(C));
  EXPECT_EQ(x.meshes[3].root_node, *b0.index.meshes[1].root_node + a0.index.nodes.size());
  EXPECT_EQ(x.instance_skins, (std::vector<std::uint32_t>{0, NO_SKIN, 2, NO_SKIN, NO_SKIN}));
  EXPECT_EQ(x.skins, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(x.clips[0].skeleton, 1u);
  EXPECT_EQ(x.entities[1].first_instance, 3u);
  EXPECT_EQ(x.entities[1].end_instance, 5u);
  EXPECT_EQ(x.lights.size(), 2u);
  EXPECT_EQ(x.glow.maps.size(), 4u);
  EXPECT_EQ(x.texture_layers.size(), 7u);
  EXPECT_EQ(a.texture_levels.size(), 7u);
  EXPECT_EQ(a.texture_levels[6], b0.texture_levels[0]);
  EXPECT_EQ(x.hierarchy_depth, 3u);
  EXPECT_EQ(x.source_triangles, a0.index.source_triangles + b0.index.source_triangles);
  EXPECT_EQ(x.gameplay_files, a0.index.gameplay_files);
  EXPECT_EQ(x.sea, a0.index.sea);
  EXPECT_EQ(x.collision->instance_map, (std::vector<std::uint32_t>{0, NO_SHAPE, NO_SHAPE, NO_SHAPE, NO_SHAPE}));
  EXPECT_EQ(a.collision_shapes->instance_map, x.collision->instance_map);

  // Pages: both inline pages first, then coarse before fine.
  EXPECT_EQ(x.inline_page_count, 2u);
  Bytes inline_data = a0.index.inline_page_data;
  inline_data.insert(inline_data.end(), b0.index.inline_page_data.begin(), b0.index.inline_page_data.end());
  EXPECT_EQ(x.inline_page_data, inline_data);
  std::vector<std::int32_t> levels;
  for (std::size_t p = 2; p < x.pages.size(); ++p) levels.push_back(x.parts[x.pages[p].first_part].level);
  EXPECT_EQ(levels, (std::vector<std::int32_t>{2, 1, 1, 0, 0}));
  // Each stored page keeps its bytes: first's levels 2, 1, 0; second's 1, 0; ties go to the first.
  const std::vector<Bytes> want_pages = {a0.pages[0], a0.pages[1], b0.pages[0], a0.pages[2], b0.pages[1]};
  EXPECT_EQ(a.pages, want_pages);

  // Every leaf names the page that holds its part; every part's page holds it.
  for (std::uint32_t p = 0; p < x.pages.size(); ++p)
    for (std::uint32_t k = 0; k < x.pages[p].part_count; ++k) {
      const PagePart& part = x.parts[x.pages[p].first_part + k];
      EXPECT_EQ(part.page, p);
      EXPECT_EQ(x.nodes[part.node].is_leaf, NODE_LEAF | p);
      EXPECT_EQ(x.nodes[part.node].first, part.first_cluster);
    }
  // Dependencies still name the same clusters.
  for (std::size_t i = 0; i < b0.index.dependencies.size(); ++i)
    EXPECT_EQ(x.clusters[x.dependencies[a0.index.dependencies.size() + i]],
              b0.index.clusters[b0.index.dependencies[i]]);
  // The second grid's page 1 depends on its page 0, now joined page 4 on page 3... by placement.
  auto deps = paged::page_dependencies(x);
  EXPECT_EQ(deps[6], (std::vector<std::uint32_t>{4}));

  // The joined scene is itself a valid scene: written and read back, it is the same.
  SceneFile copy = a;
  auto again = file::read_scene(t::write_scene(copy));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->pages, a.pages);
  EXPECT_EQ(again->texture_levels, a.texture_levels);
  copy.index.data_start = again->index.data_start;
  EXPECT_EQ(again->index, copy.index);
}

TEST(SceneJoin, IndexJoinMovesBlockOffsetsByTheBaseOffset) {
  SceneFile a = opened(first_scene());
  SceneFile b = opened(second_scene());
  const std::uint64_t base = 1'000'000;
  SceneIndex x = a.index;
  auto joined = join::join_scenes(x, b.index, base);
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joined->placements.size(), 5u);
  for (std::size_t n = 0; n < joined->placements.size(); ++n) {
    const PagePlacement& p = joined->placements[n];
    const SceneIndex& from = p.from_second ? b.index : a.index;
    const PageEntry& was = from.pages[from.inline_page_count + p.stored_number];
    const PageEntry& now = x.pages[x.inline_page_count + n];
    const std::uint64_t at = p.from_second ? base + b.index.data_start + was.block_offset
                                           : a.index.data_start + was.block_offset;
    EXPECT_EQ(x.data_start + now.block_offset, at) << n;
    EXPECT_EQ(now.block_length, was.block_length);
  }
  const std::size_t n = a.index.large_level_offsets.size();
  EXPECT_EQ(x.data_start + x.large_level_offsets[n], base + b.index.data_start + b.index.large_level_offsets[0]);
}

TEST(SceneJoin, RefusalsLeaveTheFirstUnchanged) {
  struct Case {
    const char* reason;
    std::function<void(SceneFile&, SceneFile&)> change;
  };
  const Case cases[] = {
      {join::SPLIT, [](SceneFile& a, SceneFile&) { a.index.split = SplitMarker{}; }},
      {join::SPLIT, [](SceneFile&, SceneFile& b) { b.index.split = SplitMarker{}; }},
      {join::TEXTURE_SIZE, [](SceneFile&, SceneFile& b) { b.index.texture_edge = 512; }},
      {join::TEXTURE_STORAGE, [](SceneFile&, SceneFile& b) { b.index.block_compressed = true; }},
      {join::GLOW_SIZE, [](SceneFile&, SceneFile& b) { b.index.glow.edge = 16; }},
      {join::CARDS, [](SceneFile&, SceneFile& b) {
         b.index.cards.vertices.resize(3);
         b.index.cards.cards = {{0, 3, 0, 1, {}}};
       }},
      {join::COLLISION, [](SceneFile&, SceneFile& b) { b.index.collision->instance_map[1] = 0; }},
      {join::COLLISION, [](SceneFile&, SceneFile& b) { b.index.collision->height_field = HeightFieldRecord{}; }},
  };
  for (const Case& c : cases) {
    SceneFile a = opened(first_scene());
    SceneFile b = opened(second_scene());
    c.change(a, b);
    const SceneFile before = a;
    auto r = join::join(a, b);
    ASSERT_FALSE(r.has_value()) << c.reason;
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().message(), std::string("the scenes cannot be joined: ") + c.reason);
    EXPECT_EQ(r.error().debug(), std::string("JoinError(") + c.reason + ")");
    EXPECT_EQ(a, before) << c.reason;
  }
}

TEST(SceneJoin, WhatJoinsDespiteDifferences) {
  // No layers on one side: any edge; the first keeps its own, or takes the second's.
  SceneFile bare;
  t::add_mesh(bare, t::quad_mesh(), true);
  bare.index.texture_edge = 16;
  {
    SceneFile a = opened(first_scene());
    ASSERT_TRUE(join::join(a, opened(bare)).has_value());
    EXPECT_EQ(a.index.texture_edge, 256u);
  }
  {
    SceneFile a = opened(bare);
    SceneFile b = opened(second_scene());
    b.index.cards.images = {t::card_image(4, 4)};  // images without cards are dropped
    b.index.glow.edge = 8;
    a.index.glow.edge = 64;  // no maps in the first: its edge does not matter
    ASSERT_TRUE(join::join(a, b).has_value());
    EXPECT_EQ(a.index.texture_edge, 256u);
    EXPECT_FALSE(a.index.block_compressed);
    EXPECT_EQ(a.index.glow.edge, 8u);
    EXPECT_TRUE(a.index.cards.images.empty());
  }
}

TEST(SceneJoin, UnsignedLevelsPutLevelMinusOneFirst) {
  auto one_page = [](std::int32_t level, std::uint16_t at) {
    t::TestMesh m = t::quad_mesh(at);
    m.pages[0].clusters[0].level = level;
    return m;
  };
  SceneFile a, b;
  t::add_mesh(a, one_page(3, 0));
  t::add_mesh(a, one_page(0, 1));
  t::add_mesh(b, one_page(3, 2));
  t::add_mesh(b, one_page(-1, 3));
  SceneFile ra = opened(a), rb = opened(b);
  SceneIndex x = ra.index;
  auto joined = join::join_scenes(x, rb.index, 0);
  ASSERT_TRUE(joined.has_value());
  // First's 3 (tie kept), second's 3, then second's -1 beats first's 0.
  const std::vector<PagePlacement> want = {{false, 0}, {true, 0}, {true, 1}, {false, 1}};
  EXPECT_EQ(joined->placements, want);
}

}  // namespace
}  // namespace tarnwick::asset
