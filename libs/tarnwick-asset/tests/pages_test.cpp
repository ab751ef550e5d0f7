// Page tables, page blocks and their vertex coding, and the paged helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "fixtures.h"
#include "tarnwick/asset/paged.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using K = SceneErrorKind;

Bytes page_of(std::uint32_t vertices, std::uint32_t words, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(std::size_t{vertices} * 12 + std::size_t{words} * 4);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(ScenePages, VertexCodingRoundTripsAndLeavesTheWordsAlone) {
  PageEntry e;
  e.vertex_count = 37;
  e.word_count = 11;
  const Bytes decoded = page_of(e.vertex_count, e.word_count, 3);
  const Bytes stored = file::encode_page_vertices(decoded, e);
  EXPECT_NE(stored, decoded);
  EXPECT_TRUE(std::equal(stored.begin() + 37 * 12, stored.end(), decoded.begin() + 37 * 12));
  EXPECT_EQ(file::decode_page_vertices(stored, e), decoded);
  // Too short for its vertex block: copied unchanged.
  const Bytes short_bytes(stored.begin(), stored.begin() + 37 * 12 - 1);
  EXPECT_EQ(file::decode_page_vertices(short_bytes, e), short_bytes);
}

// Pages with no vertices, an empty one included (a page of size 0 can
// arrive from a loader): nothing to decode, the bytes come back as they are.
TEST(ScenePages, BlocksWithoutVerticesCodeAsThemselves) {
  for (const std::uint32_t words : {0u, 1u, 5u}) {
    SCOPED_TRACE(words);
    PageEntry e;
    e.word_count = words;
    const Bytes bytes = page_of(0, words, 7);
    EXPECT_EQ(file::decode_page_vertices(bytes, e), bytes);
    EXPECT_EQ(file::encode_page_vertices(bytes, e), bytes);
  }
  // An empty span has no data pointer at all.
  PageEntry e;
  e.vertex_count = 4;
  EXPECT_TRUE(file::decode_page_vertices(std::span<const std::uint8_t>(), e).empty());
}

TEST(ScenePages, VertexDecodingIsZigzagDeltasPerChannelAndWraps) {
  PageEntry e;
  e.vertex_count = 2;
  Bytes stored(24, 0);
  // Plane layout: plane 2k holds the low bytes of channel k, plane 2k + 1 the high bytes.
  stored[0] = 1;       // x of vertex 0: code 1 = -1, wraps to 65535
  stored[1] = 4;       // x of vertex 1: code 4 = +2, wraps to 1
  stored[2 * 3 * 2] = 6;      // channel 3 (normal), vertex 0, low byte: +3
  stored[2 * 3 * 2 + 3] = 1;  // channel 3, vertex 1, high byte: code 256 = +128
  const Bytes out = file::decode_page_vertices(stored, e);
  PackedVertex v[2];
  std::memcpy(v, out.data(), 24);
  EXPECT_EQ(v[0].x(), 65535);
  EXPECT_EQ(v[1].x(), 1);
  EXPECT_EQ(v[0].normal(), 3);
  EXPECT_EQ(v[1].normal(), 131);
  EXPECT_EQ(v[1].y(), 0);
}

// A scene of one stored page of `vertices` and `words`, and its file.
struct OnePage {
  SceneFile scene;
  OnePage(std::uint32_t vertices, std::uint32_t words) {
    PageEntry e;
    e.vertex_count = vertices;
    e.word_count = words;
    scene.index.pages = {e};
    scene.pages = {page_of(vertices, words, vertices)};
  }
};

TEST(ScenePages, StoredPagesAreReadAndChecked) {
  {
    OnePage empty(0, 0);
    auto opened = file::read_scene(t::write_scene(empty.scene));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pages, std::vector<Bytes>{Bytes{}});
  }
  {
    OnePage full(10000, 2768);  // 131072 bytes: one whole slot
    ASSERT_EQ(full.scene.index.pages[0].decoded_size(), PAGE_SLOT_BYTES);
    auto opened = file::read_scene(t::write_scene(full.scene));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->pages, full.scene.pages);
  }
  OnePage over(10000, 2769);
  EXPECT_EQ(error_of(file::read_scene(t::write_scene(over.scene))), SceneError(K::BadPages));

  OnePage page(5, 3);
  const PageEntry e = page.scene.index.pages[0];
  Bytes longer = page.scene.pages[0];
  longer.push_back(0);
  Bytes much_longer(1 << 20, 1);
  Bytes shorter(page.scene.pages[0].begin(), page.scene.pages[0].end() - 1);
  struct Case {
    const char* name;
    Bytes block;
    SceneError want;
  };
  const Case cases[] = {
      {"one byte too long", t::page_block(longer, e), K::BadPages},
      {"far too long", t::deflate_raw(much_longer), K::BadPages},
      {"one byte short", t::page_block(shorter, e), K::BadPages},
      // Bytes the file holds whole that do not inflate are damaged, not cut
      // short; where they lie, below.
      {"not deflate", Bytes{0xFF, 0xFF, 0xFF}, K::Damaged},
      {"empty block", Bytes{}, K::Damaged},
  };
  for (const Case& c : cases) {
    t::WriteOptions o;
    o.page_blocks[0] = c.block;
    OnePage again(5, 3);
    const Bytes bytes = t::write_scene(again.scene, o);
    const std::optional<SceneError> whole = error_of(file::read_scene(bytes));
    const std::optional<SceneError> entry = error_of(file::read_entry(again.scene.index, 0, c.block));
    ASSERT_TRUE(whole && entry) << c.name;
    EXPECT_EQ(whole->kind, c.want.kind) << c.name;
    EXPECT_EQ(entry->kind, c.want.kind) << c.name;
    if (c.want.kind != K::Damaged) continue;
    // The page's block: the index's data start and the page's offset.
    auto index = file::read_index(bytes);
    ASSERT_TRUE(index.has_value());
    const PageEntry& e = index->pages[0];
    const std::uint64_t at = index->data_start + e.block_offset;
    ASSERT_EQ(e.block_length, c.block.size());
    EXPECT_EQ(whole->where, (DamagedPart{"page 0", at, c.block.size()})) << c.name;
    EXPECT_EQ(whole->message(), "page 0 is damaged: its compressed bytes " + std::to_string(at) + " to " +
                                    std::to_string(at + c.block.size()) + " of the file do not inflate")
        << c.name;
  }
}

TEST(ScenePages, TableConsistency) {
  std::vector<std::pair<const char*, std::function<void(SceneIndex&)>>> damage = {
      {"part clusters past the end", [](SceneIndex& x) { x.parts[0].cluster_count = 100; }},
      {"part dependencies past the end", [](SceneIndex& x) { x.parts[0].first_dependency = 100; }},
      {"part page out of range", [](SceneIndex& x) { x.parts[0].page = static_cast<std::uint32_t>(x.pages.size()); }},
      {"part node out of range", [](SceneIndex& x) { x.parts[0].node = static_cast<std::uint32_t>(x.nodes.size()); }},
      {"page parts past the end", [](SceneIndex& x) { x.pages[0].part_count = 100; }},
      {"page wraps its part range", [](SceneIndex& x) {
         x.pages[0].first_part = 0xFFFFFFFF;
         x.pages[0].part_count = 2;
       }},
      {"inline count above the pages", [](SceneIndex& x) { x.inline_page_count = 100; }},
      {"inline data too long", [](SceneIndex& x) { x.inline_page_data.push_back(0); }},
      {"dependency out of range", [](SceneIndex& x) { x.dependencies[0] = static_cast<std::uint32_t>(x.clusters.size()); }},
      {"root node out of range", [](SceneIndex& x) { x.meshes[0].root_node = static_cast<std::uint32_t>(x.nodes.size()); }},
      {"split file with clusters", [](SceneIndex& x) { x.split = SplitMarker{x.clusters.size(), 0}; }},
      // What culling and streaming take on trust once the index is read.
      {"hierarchy deeper than its nodes",
       [](SceneIndex& x) { x.hierarchy_depth = static_cast<std::uint32_t>(x.nodes.size()) + 1; }},
      {"hierarchy depth 2^32-1", [](SceneIndex& x) { x.hierarchy_depth = 0xFFFFFFFF; }},
      {"stored page entries swapped", [](SceneIndex& x) { std::swap(x.pages[2], x.pages[3]); }},
      {"inline page entries swapped", [](SceneIndex& x) { std::swap(x.pages[0], x.pages[1]); }},
      {"a part outside the run of its page", [](SceneIndex& x) { x.parts[0].page = 1; }},
      {"page runs that overlap", [](SceneIndex& x) { ++x.pages[0].part_count; }},
      {"a page without its parts", [](SceneIndex& x) { x.pages[3].part_count = 0; }},
      {"a node's children past the nodes", [](SceneIndex& x) { x.nodes[0].count = 0xFFFFFFFF; }},
      {"a leaf's clusters past the clusters", [](SceneIndex& x) { x.nodes[1].first = 6; }},
      {"a part whose node is no leaf", [](SceneIndex& x) { x.parts[0].node = 0; }},
      {"a dependency on a finer page", [](SceneIndex& x) {
         x.dependencies[0] = static_cast<std::uint32_t>(x.clusters.size()) - 1;
       }},
  };
  for (auto& [name, change] : damage) {
    SceneFile s;
    t::add_mesh(s, t::grid_mesh(2, 2), true);
    t::add_mesh(s, t::grid_mesh(2, 1, 4));
    ASSERT_EQ(error_of(parse(s.index)), std::nullopt);
    change(s.index);
    EXPECT_EQ(error_of(parse(s.index)), SceneError(K::BadPages)) << name;
  }
  // M = 0: the inline page data must be empty.
  SceneFile none = small_scene();
  none.index.inline_page_data = {1};
  EXPECT_EQ(error_of(parse(none.index)), SceneError(K::BadPages));
}

TEST(ScenePages, TheHierarchyIsNoDeeperThanItsNodes) {
  SceneFile s;
  t::add_mesh(s, t::grid_mesh(3, 2));  // a root over six leaves: seven nodes
  ASSERT_EQ(s.index.nodes.size(), 7u);
  for (std::uint32_t depth : {0u, 1u, 7u}) {
    s.index.hierarchy_depth = depth;
    EXPECT_EQ(error_of(parse(s.index)), std::nullopt) << depth;
  }
  for (std::uint32_t depth : {8u, 100000u, 1u << 24}) {
    s.index.hierarchy_depth = depth;
    EXPECT_EQ(error_of(parse(s.index)), SceneError(K::BadPages)) << depth;
  }
  // A scene without meshes still runs one round.
  SceneFile empty;
  empty.index.hierarchy_depth = 1;
  EXPECT_EQ(error_of(parse(empty.index)), std::nullopt);
  empty.index.hierarchy_depth = 2;
  EXPECT_EQ(error_of(parse(empty.index)), SceneError(K::BadPages));
}

TEST(ScenePages, SwappedPageEntriesAreRefusedBeforeAnyBlockIsRead) {
  SceneFile s;
  t::add_mesh(s, t::grid_mesh(3, 2));
  t::write_scene(s);  // fills the block fields
  std::swap(s.index.pages[1], s.index.pages[2]);
  t::WriteOptions kept;
  kept.keep_block_fields = true;
  const Bytes bytes = t::write_scene(s, kept);
  EXPECT_EQ(error_of(file::read_index(bytes)), SceneError(K::BadPages));
  EXPECT_EQ(error_of(file::read_scene(bytes)), SceneError(K::BadPages));
}

TEST(ScenePages, SplitFileCountsTheClustersAndBytesKeptOutside) {
  SceneFile s;
  t::add_mesh(s, t::grid_mesh(2, 2), true);
  SceneIndex split = s.index;
  split.split = SplitMarker{split.clusters.size(), split.inline_page_data.size()};
  split.clusters.clear();
  split.inline_page_data.clear();
  auto x = parse(split);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->cluster_count(), 4u);
  EXPECT_EQ(paged::page_dependencies(*x), (std::vector<std::vector<std::uint32_t>>{{}, {0}}));
  split.split->inline_page_bytes_outside += 1;
  EXPECT_EQ(error_of(parse(split)), SceneError(K::BadPages));
}

TEST(ScenePaged, InlinePageBytesAreTheDecodedPages) {
  SceneFile inline_scene, stored_scene;
  for (SceneFile* s : {&inline_scene, &stored_scene}) {
    t::add_mesh(*s, t::quad_mesh(), s == &inline_scene);
    t::add_mesh(*s, t::grid_mesh(2, 2), s == &inline_scene);
  }
  ASSERT_EQ(inline_scene.index.inline_page_count, 3u);
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto bytes = paged::page_bytes(inline_scene.index, n);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), stored_scene.pages[n]) << n;
  }
  EXPECT_THROW(paged::page_bytes(inline_scene.index, 3), FatalError);
}

TEST(ScenePaged, MaxPageClusters) {
  SceneFile s;
  EXPECT_EQ(paged::max_page_clusters(s.index), 0u);
  t::add_mesh(s, t::grid_mesh(2, 3));
  EXPECT_EQ(paged::max_page_clusters(s.index), 3u);
  t::add_mesh(s, t::grid_mesh(1, 5));
  t::add_mesh(s, t::quad_mesh());
  EXPECT_EQ(paged::max_page_clusters(s.index), 5u);
}

TEST(ScenePaged, PageDependencies) {
  SceneFile s;
  t::add_mesh(s, t::grid_mesh(3, 2));  // page k depends on page k - 1
  t::TestMesh own = t::grid_mesh(1, 3);
  own.pages[0].clusters[2].depends_on = {0, 1};  // only clusters of its own page
  t::add_mesh(s, own);
  EXPECT_EQ(paged::page_dependencies(s.index), (std::vector<std::vector<std::uint32_t>>{{}, {0}, {1}, {}}));

  // A cluster that no part covers counts as page 0's; repeats are removed.
  SceneIndex x;
  x.clusters.resize(4);
  x.nodes.resize(1);
  x.pages.resize(3);
  x.dependencies = {3, 3, 0, 1};
  x.parts = {{0, 2, 0, 0, 0, 0, 1, 0}, {2, 1, 0, 4, 0, 0, 2, 0}};
  EXPECT_EQ(paged::page_dependencies(x), (std::vector<std::vector<std::uint32_t>>{{}, {}, {0, 1}}));

  // Where parts overlap the later one counts. A split file's cluster count
  // is only a number: a huge one costs nothing.
  SceneIndex split;
  split.split = SplitMarker{std::uint64_t{1} << 40, 0};
  split.nodes.resize(1);
  split.pages.resize(4);
  split.dependencies = {4000000000u, 10, 5, 3999999999u};
  split.parts = {{0, 4000000001u, 0, 0, 0, 0, 1, 0},
                 {4000000000u, 1, 0, 0, 0, 0, 2, 0},
                 {4, 3, 0, 0, 0, 0, 3, 0},
                 {0, 0, 0, 4, 0, 0, 0, 0}};
  EXPECT_EQ(paged::page_dependencies(split), (std::vector<std::vector<std::uint32_t>>{{1, 2, 3}, {}, {}, {}}));
}

}  // namespace
}  // namespace tarnwick::asset
