#pragma once
// Grouping the clusters of one level into neighbourhoods that are simplified
// together.

#include <tarnwick/builder/partition.h>
#include <tarnwick/builder/records.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::builder::group {

using Triangle = partition::Triangle;

// Groups of cluster numbers: seed first, then members in joining order.
// `spheres` holds one bounding sphere per cluster; `merge_limit` caps a group
// that a small group is merged into.
std::vector<std::vector<std::uint32_t>> group_clusters(std::span<const std::vector<Triangle>> clusters,
                                                       std::span<const Sphere> spheres,
                                                       std::uint64_t merge_limit);

}  // namespace tarnwick::builder::group
