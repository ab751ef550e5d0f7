// The cull lists sized to what the scene's hierarchies can fill.

#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/scene.h"

namespace tarnwick::render::vg {
namespace {

Node inner(std::uint32_t first, std::uint32_t count) {
  Node n;
  n.first = first;
  n.count = count;
  n.is_leaf = 0;
  return n;
}

Node leaf(std::uint32_t first, std::uint32_t count) {
  Node n;
  n.first = first;
  n.count = count;
  n.is_leaf = 1;
  return n;
}

Instance rooted_at(std::uint32_t root) {
  Instance i;
  i.root_node = root;
  return i;
}

// Root 0 over nodes 1 and 2; 1 a leaf of 3 clusters, 2 over leaf 3 of 2.
const std::vector<Node> HIERARCHY = {inner(1, 2), leaf(0, 3), inner(3, 1), leaf(3, 2)};

TEST(CullCapacities, TheReachCountsEveryNodeAndClusterOfEachInstance) {
  struct Case {
    const char* name;
    std::vector<Instance> instances;
    scene::HierarchyReach reach;
  };
  const Case cases[] = {
      {"none", {}, {0, 0}},
      {"the whole tree", {rooted_at(0)}, {4, 5}},
      {"two of it and a subtree", {rooted_at(0), rooted_at(0), rooted_at(2)}, {4 + 4 + 2, 5 + 5 + 2}},
      {"a leaf", {rooted_at(3)}, {1, 2}},
      // A root past the records still takes its queue entry.
      {"a root past the nodes", {rooted_at(9)}, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scene::hierarchy_reach(c.instances, HIERARCHY), c.reach) << c.name;
  }
}

TEST(CullCapacities, AHierarchyThatLoopsStillEnds) {
  const std::vector<Node> loop = {inner(0, 1)};
  const scene::HierarchyReach reach = scene::hierarchy_reach(std::vector<Instance>{rooted_at(0)}, loop);
  EXPECT_GT(reach.nodes, 1u);
  EXPECT_LE(reach.nodes, 65u);
}

TEST(CullCapacities, QueuesHoldWhatTheSceneCanFillWithinTheirLimits) {
  // 9 nodes and 12 clusters: the queue takes phase 0's nodes, then phase
  // 1's retried nodes and clusters and the nodes under them; 64 entries
  // spare. The visible lists keep their places (the debug views show them).
  const scene::HierarchyReach small{9, 12};
  const culling::Capacities most = culling::main_capacities(true);
  const culling::Capacities fitted = culling::fitted(most, small);
  EXPECT_EQ(fitted.queue, 2u * 9 + 2 * 12 + 64);
  EXPECT_EQ(fitted.opaque, most.opaque);
  EXPECT_EQ(fitted.masked, most.masked);

  // A scene past the limits keeps them.
  const scene::HierarchyReach large{100'000'000, 100'000'000};
  const culling::Capacities banded = culling::aux_capacities(true, true);
  EXPECT_EQ(culling::fitted(banded, large).queue, banded.queue);
}

}  // namespace
}  // namespace tarnwick::render::vg
