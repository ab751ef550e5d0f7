#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/hierarchy.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarnwick::builder::hierarchy {

namespace {

std::int32_t total_order_key(float f) {
  const auto x = std::bit_cast<std::int32_t>(f);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

Sphere sphere_of(const asset::Node& n) { return {n.center[0], n.center[1], n.center[2], n.radius}; }
Sphere lod_sphere_of(const asset::Node& n) {
  return {n.lod_center[0], n.lod_center[1], n.lod_center[2], n.lod_radius};
}

void set_spheres(asset::Node& n, const Sphere& s, const Sphere& lod) {
  n.center = {s[0], s[1], s[2]};
  n.radius = s[3];
  n.lod_center = {lod[0], lod[1], lod[2]};
  n.lod_radius = lod[3];
}

asset::Node leaf_node(const SiblingSet& set) {
  asset::Node n;
  set_spheres(n, set.sphere, set.lod_sphere);
  n.max_parent_error = set.parent_error;
  n.first = set.first;
  n.count = set.count;
  n.is_leaf = 1;
  return n;
}

// The interior node over `count` children stored from `first`.
asset::Node interior_node(const std::vector<asset::Node>& nodes, std::uint32_t first, std::uint32_t count) {
  Sphere s = sphere_of(nodes[first]);
  Sphere lod = lod_sphere_of(nodes[first]);
  float error = 0.0f;
  for (std::uint32_t i = 0; i < count; ++i) {
    const asset::Node& c = nodes[first + i];
    if (i > 0) {
      s = dag::merge_two(s, sphere_of(c));
      lod = dag::merge_two(lod, lod_sphere_of(c));
    }
    // A NaN child error is passed over.
    if (c.max_parent_error > error) error = c.max_parent_error;
  }
  asset::Node n;
  set_spheres(n, s, lod);
  n.max_parent_error = error;
  n.first = first;
  n.count = count;
  n.is_leaf = 0;
  return n;
}

}  // namespace

std::pair<asset::Node, std::uint32_t> build_subtree(std::span<SiblingSet> sets, std::vector<asset::Node>& nodes) {
  if (sets.empty()) fatal("a subtree needs at least one sibling set");
  if (sets.size() == 1) return {leaf_node(sets[0]), 1};
  struct Range {
    std::size_t begin, end;
    std::size_t size() const { return end - begin; }
  };
  std::vector<Range> work{{0, sets.size()}};
  while (work.size() < 8) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < work.size(); ++i)
      if (work[i].size() >= work[pick].size()) pick = i;
    const Range r = work[pick];
    if (r.size() < 2) break;
    work[pick] = work.back();
    work.pop_back();
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = sets[r.begin].sphere[k];
    for (std::size_t i = r.begin; i < r.end; ++i)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], sets[i].sphere[k]);
        hi[k] = std::max(hi[k], sets[i].sphere[k]);
      }
    const float ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
    const int axis = (ez > ex && ez > ey) ? 2 : (ey > ex ? 1 : 0);
    const std::size_t mid = r.begin + r.size() / 2;
    std::nth_element(sets.begin() + static_cast<std::ptrdiff_t>(r.begin),
                     sets.begin() + static_cast<std::ptrdiff_t>(mid),
                     sets.begin() + static_cast<std::ptrdiff_t>(r.end),
                     [axis](const SiblingSet& a, const SiblingSet& b) {
                       return total_order_key(a.sphere[axis]) < total_order_key(b.sphere[axis]);
                     });
    work.push_back({r.begin, mid});
    work.push_back({mid, r.end});
  }
  std::vector<asset::Node> children;
  std::uint32_t depth = 0;
  for (const Range& r : work) {
    auto [top, d] = build_subtree(sets.subspan(r.begin, r.size()), nodes);
    children.push_back(top);
    depth = std::max(depth, d);
  }
  const auto first = static_cast<std::uint32_t>(nodes.size());
  nodes.insert(nodes.end(), children.begin(), children.end());
  return {interior_node(nodes, first, static_cast<std::uint32_t>(children.size())), depth + 1};
}

Hierarchy build_cluster_hierarchy(std::vector<SiblingSet> sets) {
  if (sets.empty()) fatal("a mesh with no clusters has no hierarchy");
  std::stable_sort(sets.begin(), sets.end(),
                   [](const SiblingSet& a, const SiblingSet& b) { return a.level < b.level; });
  Hierarchy h;
  std::vector<asset::Node> roots;
  std::uint32_t depth = 0;
  for (std::size_t i = 0; i < sets.size();) {
    std::size_t j = i + 1;
    while (j < sets.size() && sets[j].level == sets[i].level) ++j;
    auto [top, d] = build_subtree(std::span<SiblingSet>(sets).subspan(i, j - i), h.nodes);
    roots.push_back(top);
    depth = std::max(depth, d);
    i = j;
  }
  const auto first = static_cast<std::uint32_t>(h.nodes.size());
  h.nodes.insert(h.nodes.end(), roots.begin(), roots.end());
  h.nodes.push_back(interior_node(h.nodes, first, static_cast<std::uint32_t>(roots.size())));
  h.root = static_cast<std::uint32_t>(h.nodes.size() - 1);
  h.depth = depth + 1;
  return h;
}

}  // namespace tarnwick::builder::hierarchy
