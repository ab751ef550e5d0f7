#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/collision.h>
#include <tarnwick/builder/dag.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "checks.h"
#include "meshes.h"

namespace tarnwick::builder {
namespace {

using namespace fixtures;

struct Case {
  std::string name;
  std::function<std::pair<SourceMesh, std::optional<std::vector<std::uint64_t>>>()> make;
  bool closed;
};

std::vector<Case> cases() {
  return {
      {"icosphere2", [] { return unskinned(icosphere(2)); }, true},
      {"icosphere4", [] { return unskinned(icosphere(4)); }, true},
      {"icosphere5", [] { return unskinned(icosphere(5)); }, true},
      {"grid", [] { return unskinned(grid_plane(60, 0.3f)); }, false},
      {"torus", [] { return unskinned(torus(48, 24)); }, true},
      {"seamed_uv_sphere", [] { return unskinned(uv_sphere(40, 64)); }, true},
      {"quad_field", [] { return unskinned(quad_field(40)); }, false},
      {"skinned_cylinder",
       [] {
         auto [m, s] = skinned_cylinder(40, 32);
         return std::pair{std::move(m), std::optional<std::vector<std::uint64_t>>{std::move(s)}};
       },
       true},
      {"flat_shaded", [] { return unskinned(flat_shaded(icosphere(3))); }, true},
  };
}

ClusterDag build(const Case& c) {
  auto [mesh, skin] = c.make();
  std::optional<std::span<const std::uint64_t>> words;
  if (skin) words = std::span<const std::uint64_t>(*skin);
  return dag::build_cluster_dag(mesh, words, multi_level());
}

bool sphere_contains(const std::array<float, 3>& c, float r, const std::array<float, 3>& p) {
  const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= r * 1.0001f + 1e-5f;
}

TEST(ClusterDag, GeneratedMeshesKeepEveryRule) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const ClusterDag dag = build(c);
    ASSERT_FALSE(dag.clusters.empty());
    const bool skinned = c.name == "skinned_cylinder";
    // Cluster limits, offsets and bounding spheres.
    for (const asset::Cluster& cl : dag.clusters) {
      EXPECT_LE(cl.triangle_count(), 128u);
      EXPECT_GE(cl.triangle_count(), 1u);
      EXPECT_LE(cl.vertex_count(), 255u);
      EXPECT_EQ(cl.counts & asset::CLUSTER_CHILDREN_MISSING, 0u);
      for (std::uint32_t t = 0; t < cl.triangle_count(); ++t) {
        const std::uint32_t w = dag.triangles[cl.triangle_offset + t];
        EXPECT_EQ(w >> 24, 0u);
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t local = (w >> (8 * k)) & 0xFF;
          ASSERT_LT(local, cl.vertex_count());
          const asset::PackedVertex& v = dag.vertices[cl.vertex_offset + local];
          const std::array<float, 3> p{dag.quant_origin[0] + v.x() * dag.quant_step,
                                       dag.quant_origin[1] + v.y() * dag.quant_step,
                                       dag.quant_origin[2] + v.z() * dag.quant_step};
          EXPECT_TRUE(sphere_contains(cl.center, cl.radius, p));
        }
      }
    }
    // Parent errors never fall below their children's.
    for (const SiblingLinks& l : dag.sibling_links)
      for (std::uint32_t p = 0; p < l.parent_count; ++p) {
        const asset::Cluster& parent = dag.clusters[dag.parents[l.first_parent + p]];
        for (std::uint32_t i = 0; i < l.count; ++i) EXPECT_GE(parent.lod_error, dag.clusters[l.first + i].lod_error);
      }
    for (const asset::Node& n : dag.nodes) {
      if (n.is_leaf == 0) continue;
      for (std::uint32_t i = 0; i < n.count; ++i) EXPECT_GT(n.max_parent_error, dag.clusters[n.first + i].lod_error);
    }
    // Every cluster lies in exactly one sibling set, and sets cover them in order.
    std::uint32_t next = 0;
    for (const SiblingLinks& l : dag.sibling_links) {
      EXPECT_EQ(l.first, next);
      next += l.count;
    }
    EXPECT_EQ(next, dag.clusters.size());
    EXPECT_EQ(dag.root_node, dag.nodes.size() - 1);
    EXPECT_GE(dag.depth, 2u);
    // Coarser levels were built.
    EXPECT_GT(dag.sibling_links.front().parent_count, 0u);
    EXPECT_EQ(dag.bone_lists.size(), skinned ? dag.clusters.size() : 0u);
    // Closed meshes stay closed at every cut.
    if (c.closed) {
      for (float e : cut_thresholds(dag)) {
        const collision::Cut cut = collision::cut_mesh(dag, e);
        EXPECT_TRUE(is_closed(cut)) << "cut at " << e;
        EXPECT_FALSE(cut.triangles.empty());
      }
    }
  }
}

TEST(ClusterDag, CoarsestCutHasFewerTriangles) {
  const ClusterDag dag = dag::build_cluster_dag(icosphere(5), std::nullopt, multi_level());
  const auto full = collision::cut_mesh(dag, 0.0f);
  const auto coarse = collision::cut_mesh(dag, 1e29f);
  EXPECT_EQ(full.triangles.size(), 20480u);
  EXPECT_LT(coarse.triangles.size() * 10, full.triangles.size());
  EXPECT_EQ(dag.source_triangles, 20480u);
}

TEST(ClusterDag, SameBytesWithOneAndEightThreads) {
  std::vector<Case> all = cases();
  // The benchmark's meshes, large enough for every phase to split its work.
  all.push_back({"noisy_height_field", [] { return unskinned(noisy_height_field(707)); }, false});
  all.push_back({"large_torus", [] { return unskinned(torus(500, 200, 10.0f, 3.0f)); }, true});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> one, eight;
    tbb::task_arena(1).execute([&] { one = dag_bytes(build(c)); });
    tbb::task_arena(8).execute([&] { eight = dag_bytes(build(c)); });
    EXPECT_EQ(one, eight);
  }
}

TEST(ClusterDag, SingleLevelHasOnlyRootSetsOfLeaves) {
  const ClusterDag dag = dag::build_cluster_dag(icosphere(4), std::nullopt, BuildOptions{});
  ASSERT_EQ(dag.clusters.size(), 40u);
  EXPECT_TRUE(dag.parents.empty());
  ASSERT_EQ(dag.sibling_links.size(), 3u);
  const std::uint32_t sizes[3] = {16, 16, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dag.sibling_links[i].count, sizes[i]);
    EXPECT_EQ(dag.sibling_links[i].level, ROOT_SET_LEVEL);
    EXPECT_EQ(dag.sibling_links[i].parent_count, 0u);
  }
  for (const auto& c : dag.clusters) EXPECT_EQ(c.lod_error, 0.0f);
  for (const auto& n : dag.nodes) {
    if (n.is_leaf) {
      EXPECT_EQ(n.max_parent_error, ROOT_SET_ERROR);
    }
  }
}

TEST(ClusterDag, MeshWithoutUsableTrianglesHasNoClusters) {
  SourceMesh m;
  for (int i = 0; i < 6; ++i) m.vertices.push_back(vertex(1, 2, 3));
  m.indices = {0, 1, 2, 3, 4, 5, 0};
  const ClusterDag dag = dag::build_cluster_dag(m, std::nullopt, multi_level());
  EXPECT_TRUE(dag.clusters.empty());
  EXPECT_TRUE(dag.nodes.empty());
  EXPECT_TRUE(dag.vertices.empty());
  EXPECT_EQ(dag.depth, 0u);
  EXPECT_EQ(dag.root_node, 0u);
  EXPECT_EQ(dag.source_triangles, 0u);
  EXPECT_EQ(dag.bounds, (Sphere{0, 0, 0, 0}));
}

TEST(ClusterDag, WeldKeysPositionsBySkinAndCornersByAttributes) {
  SourceMesh m;
  m.vertices = {vertex(0, 0, 0, 0, 0), vertex(0, 0, 0, 0, 0), vertex(0, 0, 0, 1, 0), vertex(1, 0, 0), vertex(0, 0, 1, 1, 1)};
  m.indices = {0, 3, 4, 1, 3, 4, 2, 3, 4, 0, 3};
  {
    const WeldedMesh w = dag::weld_mesh(m, std::nullopt, 0.0f);
    EXPECT_EQ(w.positions.size(), 3u);
    EXPECT_EQ(w.triangles.size(), 3u);  // the trailing pair is ignored
    EXPECT_EQ(w.triangles[0].corners[0], w.triangles[1].corners[0]);
    EXPECT_EQ(w.triangles[0].corners[0].position, w.triangles[2].corners[0].position);
    EXPECT_NE(w.triangles[0].corners[0].attribute, w.triangles[2].corners[0].attribute);
  }
  const std::vector<std::uint64_t> skin = {1, 2, 1, 1, 1};
  const WeldedMesh w = dag::weld_mesh(m, std::span<const std::uint64_t>(skin), 0.0f);
  EXPECT_EQ(w.positions.size(), 4u);
  ASSERT_TRUE(w.skin.has_value());
  EXPECT_EQ(*w.skin, (std::vector<std::uint64_t>{1, 2, 1, 1}));
  EXPECT_NE(w.triangles[0].corners[0].position, w.triangles[1].corners[0].position);
}

TEST(ClusterDag, SeamedClusterIsHalvedUntilItFits) {
  // Every triangle its own corners: a cluster of 128 has 384.
  const SourceMesh m = flat_shaded(icosphere(2));
  BuildOptions o;
  const ClusterDag dag = dag::build_cluster_dag(m, std::nullopt, o);
  std::uint32_t total = 0;
  for (const auto& c : dag.clusters) {
    EXPECT_LE(c.vertex_count(), 255u);
    EXPECT_LE(c.triangle_count(), 85u);
    total += c.triangle_count();
  }
  EXPECT_EQ(total, 320u);
  EXPECT_GE(dag.clusters.size(), 4u);
}

TEST(ClusterDag, SkinnedMeshCarriesSkinEntriesBoneListsAndScaledErrors) {
  auto [m, skin] = skinned_cylinder(40, 32);
  const ClusterDag dag = dag::build_cluster_dag(m, std::span<const std::uint64_t>(skin), multi_level());
  ASSERT_EQ(dag.bone_lists.size(), dag.clusters.size());
  for (std::size_t i = 0; i < dag.clusters.size(); ++i) {
    const auto& c = dag.clusters[i];
    const std::uint32_t v = c.vertex_count();
    const std::uint32_t end = i + 1 < dag.clusters.size() ? dag.clusters[i + 1].vertex_offset
                                                          : static_cast<std::uint32_t>(dag.vertices.size());
    EXPECT_EQ(end - c.vertex_offset, v + (2 * v + 2) / 3);
    // The first skin word follows the vertices.
    std::uint64_t first_word;
    std::memcpy(&first_word, &dag.vertices[c.vertex_offset + v], 8);
    const auto local0 = dag.triangles[c.triangle_offset] & 0xFF;
    EXPECT_EQ(local0, 0u);
    EXPECT_NE(first_word >> 32, 0u);
    std::uint8_t bones[16];
    std::memcpy(bones, &dag.bone_lists[i], 16);
    for (int b = 1; b < 16; ++b) EXPECT_LE(bones[b - 1], bones[b]);
  }
  // Errors: group error scaled by 1.25 against the unscaled half-grid floor.
  const float floor = 0.5f * dag.quant_step * 1.25f;
  bool any_parent = false;
  for (const auto& c : dag.clusters)
    if (c.lod_error > 0) {
      any_parent = true;
      EXPECT_GE(c.lod_error, floor * 0.999f);
    }
  EXPECT_TRUE(any_parent);
}

TEST(ClusterDag, BadInputEndsWithTheRule) {
  SourceMesh m = icosphere(1);
  struct Bad {
    std::function<void(SourceMesh&, BuildOptions&)> damage;
    std::string message;
  };
  const Bad bad[] = {
      {[](SourceMesh& s, BuildOptions&) { s.indices[4] = static_cast<std::uint32_t>(s.vertices.size()); },
       "every index is below the number of vertices"},
      {[](SourceMesh&, BuildOptions& o) { o.max_vertices = 257; }, "max_vertices is at most 256"},
      {[](SourceMesh&, BuildOptions& o) { o.max_triangles = 256; }, "max_triangles is at most 255"},
      {[](SourceMesh& s, BuildOptions&) { s.vertices[3].position[1] = std::nanf(""); }, "finite"},
      {[](SourceMesh& s, BuildOptions&) { s.vertices[0].position[0] = INFINITY; }, "finite"},
  };
  for (const Bad& b : bad) {
    SourceMesh copy = m;
    BuildOptions o = multi_level();
    b.damage(copy, o);
    try {
      dag::build_cluster_dag(copy, std::nullopt, o);
      ADD_FAILURE() << "accepted: " << b.message;
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

TEST(ClusterDag, PackVertexQuantisesOntoTheGrids) {
  WeldedMesh w;
  w.positions = {{1.0f, 2.0f, 3.0f}};
  w.attributes = {VertexAttributes{{0.5f, 0.25f}, {0.0f, 0.0f, 2.0f}}};
  w.quant_origin = {0, 0, 0};
  w.quant_step = 0.5f;
  w.uv_origin = {0, 0};
  w.uv_step = {0.25f, 0.125f};
  const asset::PackedVertex v = dag::pack_vertex(Corner{0, 0}, w);
  EXPECT_EQ(v.x(), 2);
  EXPECT_EQ(v.y(), 4);
  EXPECT_EQ(v.z(), 6);
  EXPECT_EQ(v.u(), 2);
  EXPECT_EQ(v.v(), 2);
  EXPECT_EQ(v.normal(), asset::scene::encode_normal({0, 0, 1}));
  // Out of the grid clamps.
  w.positions = {{-5.0f, 1e9f, 3.0f}};
  const asset::PackedVertex c = dag::pack_vertex(Corner{0, 0}, w);
  EXPECT_EQ(c.x(), 0);
  EXPECT_EQ(c.y(), 65535);
}

}  // namespace
}  // namespace tarnwick::builder
