#include <gtest/gtest.h>
#include <tarnwick/builder/collision.h>
#include <tarnwick/builder/paging.h>

#include <cmath>

#include "checks.h"
#include "meshes.h"

namespace tarnwick::builder {
namespace {

using namespace fixtures;

asset::Instance placed_at_x5(std::uint32_t mesh, float scale) {
  asset::Instance i;
  i.mesh = mesh;
  i.transform = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, 5, 0, 0, 1};
  return i;
}

SceneInput with_game(std::vector<ClusterDag> meshes) {
  SceneInput in;
  in.meshes = std::move(meshes);
  in.gameplay_files.push_back(asset::GameplayFile{"rules.txt", "x"});
  return in;
}

bool same_cut(const asset::CollisionShape& shape, const collision::Cut& cut) {
  return shape.points == cut.vertices && shape.triangles == cut.triangles;
}

TEST(CollisionShapes, NoGameplayFilesNoCollision) {
  SceneInput in;
  in.meshes.push_back(dag::build_cluster_dag(icosphere(2), std::nullopt, BuildOptions{}));
  in.instances = {placed_at_x5(0, 1)};
  EXPECT_FALSE(collision::build_scene_collision(in).has_value());
}

TEST(CollisionShapes, ShapePerMeshAndKindCutForTheLargestPlacement) {
  const ClusterDag sphere = dag::build_cluster_dag(icosphere(4), std::nullopt, multi_level());
  ASSERT_GE(sphere.bounds[3], 0.75f);  // auto placements at scale 1 and up are meshes
  SceneInput in = with_game({sphere});
  in.instances = {placed_at_x5(0, 1), placed_at_x5(0, 4), placed_at_x5(0, 1), placed_at_x5(0, 2),
                  placed_at_x5(0, 0.5f)};
  in.collision_modes = {0, 0, 1, 3, 2};
  asset::HeightField field;
  field.heights = {1, 2, 3, 4};
  field.columns = field.rows = 2;
  in.height_field = field;
  const auto c = collision::build_scene_collision(in);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->shapes.size(), 3u);
  EXPECT_EQ(c->instance_map, (std::vector<std::uint32_t>{0, 0, asset::NO_SHAPE, 1, 2}));
  EXPECT_TRUE(same_cut(c->shapes[0], collision::cut_mesh(sphere, 0.05f / 4)));
  EXPECT_FALSE(c->shapes[0].convex);
  EXPECT_TRUE(same_cut(c->shapes[1], collision::cut_mesh(sphere, 0.1f / 2)));
  EXPECT_TRUE(c->shapes[2].convex);
  EXPECT_TRUE(c->shapes[2].triangles.empty());
  EXPECT_EQ(c->shapes[2].points, collision::cut_mesh(sphere, 0.05f / 0.5f).vertices);
  EXPECT_EQ(c->height_field, field);
  // A coarser cut has fewer triangles.
  EXPECT_LT(c->shapes[1].triangles.size(), c->shapes[0].triangles.size());
}

TEST(CollisionShapes, AutoModeHullsSmallPlacementsOnly) {
  const ClusterDag half = dag::build_cluster_dag(icosphere(2, 0.5f), std::nullopt, BuildOptions{});
  // Bounds radius times scale: below 0.75 a hull, else a triangle mesh.
  const float radius = half.bounds[3];
  for (const auto& [scale, hull] : {std::pair{0.7f / radius, true}, std::pair{0.75f / radius, false}}) {
    SCOPED_TRACE(scale);
    SceneInput in = with_game({half});
    in.instances = {placed_at_x5(0, scale)};
    const auto c = collision::build_scene_collision(in);
    ASSERT_EQ(c->shapes.size(), 1u);
    EXPECT_EQ(c->shapes[0].convex, hull);
    EXPECT_EQ(c->shapes[0].triangles.empty(), hull);
    // The single-level DAG gives the whole welded mesh at any error.
    EXPECT_EQ(c->shapes[0].points.size(), 162u);
  }
}

TEST(CollisionShapes, CutWeldsCornersAcrossClustersAndDropsCollapsedTriangles) {
  // Seams (uv and normal) make many corners per position; the cut welds them.
  const ClusterDag d = dag::build_cluster_dag(flat_shaded(icosphere(2)), std::nullopt, BuildOptions{});
  const collision::Cut cut = collision::cut_mesh(d, 0.0f);
  EXPECT_EQ(cut.vertices.size(), 162u);
  EXPECT_EQ(cut.triangles.size(), 320u);
  EXPECT_TRUE(is_closed(cut));
  // A cluster whose corners share a grid point loses its triangles.
  ClusterDag squashed = d;
  for (auto& v : squashed.vertices) v = asset::PackedVertex::make(7, 7, 7, v.normal(), v.u(), v.v());
  EXPECT_TRUE(collision::cut_mesh(squashed, 0.0f).triangles.empty());
}

TEST(CollisionShapes, HullThinningKeepsEveryExtremeWithinFiveHundredTwelve) {
  std::vector<std::array<float, 3>> few(300), many(2000);
  for (std::size_t i = 0; i < many.size(); ++i) {
    const float y = 1.0f - 2.0f * (float(i) + 0.5f) / float(many.size());
    const float r = std::sqrt(1 - y * y), a = float(i) * 0.7f;
    many[i] = {r * std::cos(a) * 2, y, r * std::sin(a)};
    if (i < few.size()) few[i] = many[i];
  }
  EXPECT_EQ(collision::thin_hull(few), few);
  const auto kept = collision::thin_hull(many);
  EXPECT_LE(kept.size(), 512u);
  EXPECT_GT(kept.size(), 400u);
  const float phi = 2.3999631f;
  for (int j = 0; j < 256; ++j) {
    const float y = 1.0f - float(2 * j + 1) / 256.0f, r = std::sqrt(std::max(1.0f - y * y, 0.0f));
    const float d[3] = {std::cos(float(j) * phi) * r, y, std::sin(float(j) * phi) * r};
    std::size_t best = 0;
    for (std::size_t i = 1; i < many.size(); ++i)
      if (many[i][0] * d[0] + many[i][1] * d[1] + many[i][2] * d[2] >=
          many[best][0] * d[0] + many[best][1] * d[1] + many[best][2] * d[2])
        best = i;
    EXPECT_NE(std::find(kept.begin(), kept.end(), many[best]), kept.end()) << "direction " << j;
  }
  // Points stay in their input order.
  std::size_t at = 0;
  for (const auto& p : kept) {
    while (at < many.size() && many[at] != p) ++at;
    ASSERT_LT(at, many.size());
  }
}

TEST(CollisionShapes, LaidOutSceneCarriesItsCollision) {
  SceneInput in = with_game({dag::build_cluster_dag(icosphere(3), std::nullopt, multi_level())});
  in.instances = {placed_at_x5(0, 3)};
  const asset::SceneFile s = paging::lay_out_pages(in);
  ASSERT_TRUE(s.collision_shapes.has_value());
  EXPECT_EQ(s.collision_shapes->instance_map, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(is_closed(collision::Cut{s.collision_shapes->shapes[0].points, s.collision_shapes->shapes[0].triangles}));
}

}  // namespace
}  // namespace tarnwick::builder
