#pragma once
// The bounding hierarchy over a cluster DAG's sibling sets: leaf nodes per
// set, interior nodes of at most eight children, the root last.

#include <tarnwick/asset/scene.h>
#include <tarnwick/builder/records.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick::builder::hierarchy {

struct Hierarchy {
  std::vector<asset::Node> nodes;
  std::uint32_t root = 0;
  std::uint32_t depth = 0;
};

// Needs at least one sibling set; the sets are reordered.
Hierarchy build_cluster_hierarchy(std::vector<SiblingSet> sets);

// Appends the nodes below the subtree's top node; returns the top node (not
// appended) and its depth.
std::pair<asset::Node, std::uint32_t> build_subtree(std::span<SiblingSet> sets, std::vector<asset::Node>& nodes);

}  // namespace tarnwick::builder::hierarchy
