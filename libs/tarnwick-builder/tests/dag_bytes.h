#pragma once
// A built cluster DAG as one byte string, for comparing builds.

#include <tarnwick/builder/dag.h>

#include <cstdint>
#include <vector>

namespace tarnwick::builder::fixtures {

inline std::vector<std::uint8_t> dag_bytes(const ClusterDag& d) {
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  put(d.clusters.data(), d.clusters.size() * sizeof(d.clusters[0]));
  put(d.nodes.data(), d.nodes.size() * sizeof(d.nodes[0]));
  put(d.vertices.data(), d.vertices.size() * sizeof(d.vertices[0]));
  put(d.triangles.data(), d.triangles.size() * 4);
  put(d.sibling_links.data(), d.sibling_links.size() * sizeof(d.sibling_links[0]));
  put(d.parents.data(), d.parents.size() * 4);
  put(d.bone_lists.data(), d.bone_lists.size() * 16);
  put(&d.uv_origin, 8);
  put(&d.uv_step, 8);
  put(&d.source_triangles, 8);
  put(&d.root_node, 4);
  put(&d.depth, 4);
  put(&d.quant_origin, 12);
  put(&d.quant_step, 4);
  put(&d.bounds, 16);
  return out;
}

}  // namespace tarnwick::builder::fixtures
