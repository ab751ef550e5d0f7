#pragma once
// Structural checks of a built cluster DAG shared by the tests.

#include <gtest/gtest.h>
#include <tarnwick/builder/collision.h>
#include <tarnwick/builder/dag.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dag_bytes.h"

namespace tarnwick::builder::fixtures {

// Every error at which the DAG's cut changes, plus one below and above all.
inline std::vector<float> cut_thresholds(const ClusterDag& dag) {
  std::set<float> errors{0.0f, 1e29f};
  for (const auto& c : dag.clusters) errors.insert(c.lod_error);
  for (const auto& n : dag.nodes)
    if (n.is_leaf) errors.insert(n.max_parent_error);
  std::vector<float> out;
  for (float e : errors)
    if (e < 1e29f) out.push_back(e * 1.0001f + 1e-7f);
  out.push_back(0.0f);
  return out;
}

// Closed: every directed edge of the cut is matched by its reverse.
inline bool is_closed(const collision::Cut& cut) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> balance;
  for (const auto& t : cut.triangles)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t[k], b = t[(k + 1) % 3];
      if (a < b)
        ++balance[{a, b}];
      else
        --balance[{b, a}];
    }
  for (const auto& [edge, count] : balance)
    if (count != 0) return false;
  return true;
}

}  // namespace tarnwick::builder::fixtures
