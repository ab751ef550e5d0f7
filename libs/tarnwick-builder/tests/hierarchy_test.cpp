#include <gtest/gtest.h>
#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/hierarchy.h>

#include <cmath>
#include <set>

namespace tarnwick::builder {
namespace {

SiblingSet set_at(float x, float y, float z, std::uint32_t level, std::uint32_t first, float error = 1.0f) {
  SiblingSet s;
  s.sphere = {x, y, z, 0.5f};
  s.lod_sphere = {x, y, z, 1.0f};
  s.level = level;
  s.first = first;
  s.count = 1;
  s.parent_error = error;
  return s;
}

// Every set is one leaf, every node's children come before it, at most 8.
void check_shape(const hierarchy::Hierarchy& h, std::size_t sets) {
  std::set<std::uint32_t> firsts;
  std::vector<int> parents(h.nodes.size(), 0);
  for (std::size_t n = 0; n < h.nodes.size(); ++n) {
    const asset::Node& node = h.nodes[n];
    if (node.is_leaf) {
      firsts.insert(node.first);
      continue;
    }
    if (n + 1 != h.nodes.size()) {
      EXPECT_LE(node.count, 8u);
    }
    for (std::uint32_t c = 0; c < node.count; ++c) {
      EXPECT_LT(node.first + c, n);
      ++parents[node.first + c];
    }
  }
  EXPECT_EQ(firsts.size(), sets);
  for (std::size_t n = 0; n + 1 < h.nodes.size(); ++n) EXPECT_EQ(parents[n], 1);
  EXPECT_EQ(h.root, h.nodes.size() - 1);
}

TEST(BoundingHierarchy, OneSetGivesLeafAndRoot) {
  const auto h = hierarchy::build_cluster_hierarchy({set_at(1, 2, 3, 0, 0, 4.0f)});
  ASSERT_EQ(h.nodes.size(), 2u);
  EXPECT_EQ(h.root, 1u);
  EXPECT_EQ(h.depth, 2u);
  EXPECT_EQ(h.nodes[0].is_leaf, 1u);
  EXPECT_EQ(h.nodes[1].count, 1u);
  EXPECT_EQ(h.nodes[1].first, 0u);
  EXPECT_EQ(h.nodes[1].max_parent_error, 4.0f);
  EXPECT_EQ(h.nodes[1].center, h.nodes[0].center);
}

TEST(BoundingHierarchy, EachLevelIsOneSubtreeUnderTheRoot) {
  std::vector<SiblingSet> sets = {set_at(0, 0, 0, 2, 0), set_at(1, 0, 0, 0, 1), set_at(2, 0, 0, 0, 2),
                                  set_at(3, 0, 0, ROOT_SET_LEVEL, 3), set_at(4, 0, 0, 0, 4)};
  const auto h = hierarchy::build_cluster_hierarchy(sets);
  check_shape(h, 5);
  const asset::Node& root = h.nodes[h.root];
  ASSERT_EQ(root.count, 3u);
  EXPECT_EQ(h.nodes[root.first].is_leaf, 0u);  // level 0: three sets
  EXPECT_EQ(h.nodes[root.first].count, 3u);
  EXPECT_EQ(h.nodes[root.first + 1].is_leaf, 1u);  // level 2: one set
  EXPECT_EQ(h.nodes[root.first + 1].first, 0u);
  EXPECT_EQ(h.nodes[root.first + 2].first, 3u);  // the root set's level sorts last
  EXPECT_EQ(h.depth, 3u);
}

TEST(BoundingHierarchy, NineSetsGiveEightChildrenOneOfThemOverTwo) {
  for (bool coincident : {false, true}) {
    SCOPED_TRACE(coincident);
    std::vector<SiblingSet> sets;
    for (std::uint32_t i = 0; i < 9; ++i)
      sets.push_back(coincident ? set_at(1, 1, 1, 0, i) : set_at(float(i), float(i * i % 5), 0, 0, i));
    const auto h = hierarchy::build_cluster_hierarchy(sets);
    check_shape(h, 9);
    const asset::Node& top = h.nodes[h.nodes[h.root].first];
    ASSERT_EQ(top.count, 8u);
    int interior = 0;
    for (std::uint32_t c = 0; c < 8; ++c)
      if (!h.nodes[top.first + c].is_leaf) {
        ++interior;
        EXPECT_EQ(h.nodes[top.first + c].count, 2u);
      }
    EXPECT_EQ(interior, 1);
    EXPECT_EQ(h.depth, 4u);
  }
}

TEST(BoundingHierarchy, ManySetsKeepTheShapeAndBoundEverything) {
  std::vector<SiblingSet> sets;
  for (std::uint32_t i = 0; i < 300; ++i)
    sets.push_back(set_at(std::sin(i * 1.7f) * 50, std::cos(i * 0.3f) * 20, float(i % 17), i % 3, i, float(i)));
  const auto h = hierarchy::build_cluster_hierarchy(sets);
  check_shape(h, 300);
  EXPECT_EQ(h.nodes[h.root].max_parent_error, 299.0f);
  const asset::Node& root = h.nodes[h.root];
  for (const SiblingSet& s : sets) {
    const float dx = s.sphere[0] - root.center[0], dy = s.sphere[1] - root.center[1], dz = s.sphere[2] - root.center[2];
    EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz) + s.sphere[3], root.radius * 1.0001f);
  }
}

TEST(BoundingHierarchy, NanErrorDoesNotSpreadAndEmptyInputEndsTheRun) {
  const auto h = hierarchy::build_cluster_hierarchy({set_at(0, 0, 0, 0, 0, std::nanf("")), set_at(5, 0, 0, 0, 1, 2.0f)});
  EXPECT_EQ(h.nodes[h.root].max_parent_error, 2.0f);
  EXPECT_THROW(hierarchy::build_cluster_hierarchy({}), FatalError);
}

}  // namespace
}  // namespace tarnwick::builder
