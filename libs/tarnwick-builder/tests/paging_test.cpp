#include <gtest/gtest.h>
#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/paging.h>

#include <cstring>
#include <map>

#include "meshes.h"

namespace tarnwick::builder {
namespace {

using namespace fixtures;

ClusterDag single_level(const SourceMesh& m) { return dag::build_cluster_dag(m, std::nullopt, BuildOptions{}); }

asset::Instance placed_at_origin(std::uint32_t mesh, float scale = 1.0f) {
  asset::Instance i;
  i.mesh = mesh;
  i.transform = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1};
  return i;
}

// Root sets of synthetic clusters: sets[s] clusters of `vertices` unique
// vertices and `triangles` triangles each, the set's leaf centred at x = s.
ClusterDag synthetic(const std::vector<std::uint32_t>& sets, std::uint32_t vertices, std::uint32_t triangles,
                     std::uint32_t salt = 0) {
  ClusterDag d;
  std::uint32_t cluster = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto first = static_cast<std::uint32_t>(d.clusters.size());
    for (std::uint32_t c = 0; c < sets[s]; ++c, ++cluster) {
      asset::Cluster cl;
      cl.vertex_offset = static_cast<std::uint32_t>(d.vertices.size());
      cl.triangle_offset = static_cast<std::uint32_t>(d.triangles.size());
      cl.counts = vertices | triangles << 8;
      for (std::uint32_t v = 0; v < vertices; ++v) d.vertices.push_back(asset::PackedVertex{cluster, v, salt});
      for (std::uint32_t t = 0; t < triangles; ++t)
        d.triangles.push_back(t % vertices | ((t + 1) % vertices) << 8 | ((t + cluster + 2) % vertices) << 16);
      d.clusters.push_back(cl);
    }
    d.sibling_links.push_back(SiblingLinks{first, sets[s], 0, 0, ROOT_SET_LEVEL});
    asset::Node leaf;
    leaf.center = {float(s), 0, 0};
    leaf.first = first;
    leaf.count = sets[s];
    leaf.is_leaf = 1;
    leaf.max_parent_error = ROOT_SET_ERROR;
    d.nodes.push_back(leaf);
  }
  asset::Node root;
  root.first = 0;
  root.count = static_cast<std::uint32_t>(sets.size());
  d.nodes.push_back(root);
  d.root_node = static_cast<std::uint32_t>(d.nodes.size() - 1);
  d.depth = 2;
  d.quant_step = 1;
  return d;
}

// The bytes of page p.
asset::Bytes page_bytes(const asset::SceneFile& s, std::uint32_t p) {
  if (p >= s.index.inline_page_count) return s.pages[p - s.index.inline_page_count];
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < p; ++i) offset += s.index.pages[i].decoded_size();
  const auto b = s.index.inline_page_data.begin() + static_cast<std::ptrdiff_t>(offset);
  return asset::Bytes(b, b + static_cast<std::ptrdiff_t>(s.index.pages[p].decoded_size()));
}

// Page layout rules that hold for every scene.
void check_pages(const SceneInput& in, const asset::SceneFile& s) {
  const asset::SceneIndex& ix = s.index;
  EXPECT_EQ(s.pages.size() + ix.inline_page_count, ix.pages.size());
  std::uint64_t inline_bytes = 0;
  std::map<std::uint32_t, std::uint32_t> page_of_cluster;
  for (std::uint32_t p = 0; p < ix.pages.size(); ++p) {
    const asset::PageEntry& e = ix.pages[p];
    EXPECT_LE(e.decoded_size(), paging::PAGE_CAPACITY);
    if (p < ix.inline_page_count)
      inline_bytes += e.decoded_size();
    else
      EXPECT_EQ(s.pages[p - ix.inline_page_count].size(), e.decoded_size());
    std::uint64_t clusters = 0;
    ASSERT_LE(e.first_part + e.part_count, ix.parts.size());
    for (std::uint32_t k = 0; k < e.part_count; ++k) {
      const asset::PagePart& part = ix.parts[e.first_part + k];
      EXPECT_EQ(part.page, p);
      EXPECT_EQ(part.level, ix.parts[e.first_part].level);  // no page mixes levels
      EXPECT_EQ(ix.nodes[part.node].is_leaf, p | asset::NODE_LEAF);
      clusters += part.cluster_count;
      for (std::uint32_t c = part.first_cluster; c < part.first_cluster + part.cluster_count; ++c) {
        EXPECT_TRUE(page_of_cluster.emplace(c, p).second);
        const asset::Cluster& cl = ix.clusters[c];
        EXPECT_EQ(cl.vertex_offset % 3, 0u);
        EXPECT_LE(cl.vertex_offset / 3 + cl.vertex_count(), e.vertex_count);
        EXPECT_LE(cl.triangle_offset + (cl.triangle_count() * 3 + 3) / 4, e.word_count);
      }
      for (std::uint32_t d = 0; d < part.dependency_count; ++d) {
        const std::uint32_t parent = ix.dependencies[part.first_dependency + d];
        ASSERT_TRUE(page_of_cluster.count(parent)) << "parent cluster placed after its children";
        EXPECT_LT(page_of_cluster[parent], p);
        EXPECT_NE(ix.clusters[parent].counts & asset::CLUSTER_CHILDREN_MISSING, 0u);
      }
    }
    EXPECT_TRUE(clusters <= paging::MAX_PAGE_CLUSTERS || e.part_count == 1);
  }
  EXPECT_EQ(inline_bytes, ix.inline_page_data.size());
  EXPECT_EQ(page_of_cluster.size(), ix.clusters.size());
  // Every cluster's vertices and triangles are in its page as in its mesh.
  std::uint32_t base = 0;
  for (const ClusterDag& mesh : in.meshes) {
    for (std::uint32_t c = 0; c < mesh.clusters.size(); ++c) {
      const asset::Cluster& src = mesh.clusters[c];
      const asset::Cluster& out = ix.clusters[base + c];
      const asset::Bytes page = page_bytes(s, page_of_cluster[base + c]);
      const std::uint32_t units = src.vertex_count() + (mesh.bone_lists.empty() ? 0 : (2 * src.vertex_count() + 2) / 3);
      ASSERT_LE((out.vertex_offset / 3 + units) * 12, page.size());
      EXPECT_EQ(std::memcmp(page.data() + out.vertex_offset / 3 * 12, &mesh.vertices[src.vertex_offset], units * 12), 0);
      const std::uint64_t words_at = std::uint64_t{ix.pages[page_of_cluster[base + c]].vertex_count} * 12 + out.triangle_offset * 4;
      std::vector<std::uint32_t> values(mesh.triangles.begin() + src.triangle_offset,
                                        mesh.triangles.begin() + src.triangle_offset + src.triangle_count());
      std::vector<std::uint32_t> words;
      asset::scene::push_u24_words(values, words);
      ASSERT_LE(words_at + words.size() * 4, page.size());
      EXPECT_EQ(std::memcmp(page.data() + words_at, words.data(), words.size() * 4), 0);
    }
    base += static_cast<std::uint32_t>(mesh.clusters.size());
  }
}

TEST(PageLayout, MultiLevelMeshesFollowEveryPageRule) {
  SceneInput in;
  in.meshes.push_back(dag::build_cluster_dag(icosphere(5), std::nullopt, multi_level()));
  in.meshes.push_back(dag::build_cluster_dag(torus(60, 30), std::nullopt, multi_level()));
  auto [cyl, skin] = skinned_cylinder(40, 32);
  in.meshes.push_back(dag::build_cluster_dag(cyl, std::span<const std::uint64_t>(skin), multi_level()));
  in.instances = {placed_at_origin(0), placed_at_origin(1), placed_at_origin(1), placed_at_origin(2)};
  const asset::SceneFile s = paging::lay_out_pages(in);
  check_pages(in, s);
  EXPECT_GT(s.index.pages.size(), 2u);
  EXPECT_FALSE(s.pages.empty());
  EXPECT_GE(s.index.inline_page_count, 1u);
  for (std::uint32_t p = 0; p < s.index.pages.size(); ++p) {
    const asset::PagePart& first = s.index.parts[s.index.pages[p].first_part];
    EXPECT_EQ(first.level == -1, p < s.index.inline_page_count);
  }
  // Mesh table, bases and totals.
  ASSERT_EQ(s.index.meshes.size(), 3u);
  const auto n0 = static_cast<std::uint32_t>(in.meshes[0].nodes.size());
  const auto n1 = static_cast<std::uint32_t>(in.meshes[1].nodes.size());
  EXPECT_EQ(s.index.meshes[1].root_node, in.meshes[1].root_node + n0);
  EXPECT_EQ(s.index.meshes[2].root_node, in.meshes[2].root_node + n0 + n1);
  EXPECT_FALSE(s.index.meshes[0].skin_offset.has_value());
  const auto clusters_before = static_cast<std::int32_t>(in.meshes[0].clusters.size() + in.meshes[1].clusters.size());
  EXPECT_EQ(s.index.meshes[2].skin_offset, -clusters_before);
  EXPECT_EQ(s.index.bone_lists.size(), in.meshes[2].clusters.size());
  EXPECT_EQ(s.index.source_triangles, in.meshes[0].source_triangles + 2 * in.meshes[1].source_triangles +
                                          in.meshes[2].source_triangles);
  EXPECT_EQ(s.index.unique_triangles,
            in.meshes[0].source_triangles + in.meshes[1].source_triangles + in.meshes[2].source_triangles);
  EXPECT_EQ(s.index.hierarchy_depth,
            std::max({in.meshes[0].depth, in.meshes[1].depth, in.meshes[2].depth}));
  EXPECT_FALSE(s.collision_shapes.has_value());
}

TEST(PageLayout, SingleLevelSceneIsAllRootPages) {
  SceneInput in;
  in.meshes.push_back(single_level(icosphere(5)));
  const asset::SceneFile s = paging::lay_out_pages(in);
  check_pages(in, s);
  EXPECT_TRUE(s.pages.empty());
  EXPECT_EQ(s.index.inline_page_count, s.index.pages.size());
  EXPECT_GE(s.index.pages.size(), 2u);
  EXPECT_TRUE(s.index.dependencies.empty());
}

TEST(PageLayout, IdenticalRunsWithinAPageAreStoredOnce) {
  SceneInput in;
  in.meshes = {single_level(icosphere(2)), single_level(icosphere(2))};
  asset::SceneFile s = paging::lay_out_pages(in);
  check_pages(in, s);
  ASSERT_EQ(s.index.pages.size(), 1u);
  EXPECT_EQ(s.index.pages[0].vertex_count, in.meshes[0].vertices.size());
  SceneInput alone;
  alone.meshes = {in.meshes[0]};
  EXPECT_EQ(s.index.pages[0].word_count, paging::lay_out_pages(alone).index.pages[0].word_count);
  const std::size_t n = in.meshes[0].clusters.size();
  for (std::size_t c = 0; c < n; ++c) {
    EXPECT_EQ(s.index.clusters[c].vertex_offset, s.index.clusters[n + c].vertex_offset);
    EXPECT_EQ(s.index.clusters[c].triangle_offset, s.index.clusters[n + c].triangle_offset);
  }
  // One byte of difference gives that cluster its own vertex run.
  in.meshes[1].vertices[0].c ^= 1;
  s = paging::lay_out_pages(in);
  check_pages(in, s);
  EXPECT_EQ(s.index.pages[0].vertex_count, in.meshes[0].vertices.size() + in.meshes[0].clusters[0].vertex_count());
  EXPECT_NE(s.index.clusters[0].vertex_offset, s.index.clusters[n].vertex_offset);
  EXPECT_EQ(s.index.clusters[0].triangle_offset, s.index.clusters[n].triangle_offset);
}

TEST(PageLayout, LookAheadFillsThePageWithALaterSmallSet) {
  // 3444 bytes a cluster: A (30) fills most of a page, B (10) does not fit
  // beside it, C (2) does.
  SceneInput in;
  in.meshes.push_back(synthetic({30, 10, 2}, 255, 128));
  const asset::SceneFile s = paging::lay_out_pages(in);
  check_pages(in, s);
  ASSERT_EQ(s.index.pages.size(), 2u);
  ASSERT_EQ(s.index.parts.size(), 3u);
  EXPECT_EQ(s.index.parts[0].cluster_count, 30u);
  EXPECT_EQ(s.index.parts[1].cluster_count, 2u);
  EXPECT_EQ(s.index.parts[1].page, 0u);
  EXPECT_EQ(s.index.parts[2].cluster_count, 10u);
  EXPECT_EQ(s.index.parts[2].page, 1u);
  EXPECT_EQ(s.index.pages[0].part_count, 2u);
  EXPECT_EQ(s.index.pages[1].first_part, 2u);
}

TEST(PageLayout, PagesHoldAtMost2730Clusters) {
  SceneInput in;
  in.meshes.push_back(synthetic(std::vector<std::uint32_t>(200, 16), 3, 1));
  const asset::SceneFile s = paging::lay_out_pages(in);
  check_pages(in, s);
  ASSERT_GE(s.index.pages.size(), 2u);
  EXPECT_EQ(s.index.pages[0].part_count, 170u);  // 170 x 16 = 2720; one more set would pass 2730
}

TEST(PageLayout, ASetLargerThanAPageEndsTheRun) {
  SceneInput in;
  in.meshes.push_back(synthetic({40}, 255, 128));  // 137,760 bytes
  try {
    paging::lay_out_pages(in);
    ADD_FAILURE() << "accepted an oversized set";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "a sibling set must fit in a page");
  }
}

TEST(PageLayout, EmptyInputGivesAnEmptyScene) {
  const asset::SceneFile s = paging::lay_out_pages(SceneInput{});
  EXPECT_TRUE(s.index.pages.empty());
  EXPECT_TRUE(s.index.clusters.empty());
  EXPECT_TRUE(s.index.meshes.empty());
  EXPECT_EQ(s.index.hierarchy_depth, 1u);
  EXPECT_EQ(s.index.inline_page_count, 0u);
  EXPECT_FALSE(s.collision_shapes.has_value());
}

TEST(PageLayout, MeshWithoutClustersHasNoRootNode) {
  SceneInput in;
  SourceMesh flat;
  for (int i = 0; i < 3; ++i) flat.vertices.push_back(vertex(0, 0, 0));
  flat.indices = {0, 1, 2};
  in.meshes = {single_level(flat), single_level(icosphere(1))};
  const asset::SceneFile s = paging::lay_out_pages(in);
  EXPECT_FALSE(s.index.meshes[0].root_node.has_value());
  EXPECT_EQ(s.index.meshes[1].root_node, in.meshes[1].root_node);
}

TEST(PageLayout, TextureLevelsSplitIntoStreamedAndResident) {
  auto chain = [](int levels) {
    std::vector<asset::Bytes> c;
    for (int i = 0; i < levels; ++i) c.push_back(asset::Bytes(4, static_cast<std::uint8_t>(i)));
    return c;
  };
  struct Case {
    std::uint32_t top;
    std::size_t streamed;
  };
  for (const Case c : {Case{128, 0}, Case{64, 0}, Case{2048, 4}, Case{256, 1}}) {
    SCOPED_TRACE(c.top);
    SceneInput in;
    in.top_texture_size = c.top;
    in.texture_flag = true;
    in.textures.push_back(asset::TextureLevels{chain(6), chain(6), chain(6)});
    const asset::SceneFile s = paging::lay_out_pages(in);
    ASSERT_EQ(s.texture_levels.size(), 1u);
    ASSERT_EQ(s.index.texture_layers.size(), 1u);
    EXPECT_EQ(s.texture_levels[0].colour.size(), c.streamed);
    EXPECT_EQ(s.index.texture_layers[0].data.size(), 6 - c.streamed);
    if (c.streamed > 0) {
      EXPECT_EQ(s.index.texture_layers[0].normal[0], chain(6)[c.streamed]);
    }
    EXPECT_EQ(s.index.texture_edge, c.top);
    EXPECT_TRUE(s.index.block_compressed);
  }
  SceneInput short_chain;
  short_chain.top_texture_size = 2048;
  short_chain.textures.push_back(asset::TextureLevels{chain(6), chain(3), chain(6)});
  EXPECT_THROW(paging::lay_out_pages(short_chain), FatalError);
}

}  // namespace
}  // namespace tarnwick::builder
