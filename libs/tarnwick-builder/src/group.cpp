#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/group.h>

#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick::builder::group {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// A weight map small enough to search linearly; decisions depend only on the
// weights and numbers it holds.
struct Weights {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  void add(std::uint32_t key, std::uint32_t w) {
    for (auto& e : entries)
      if (e.first == key) {
        e.second += w;
        return;
      }
    entries.emplace_back(key, w);
  }
};

}  // namespace

std::vector<std::vector<std::uint32_t>> group_clusters(std::span<const std::vector<Triangle>> clusters,
                                                       std::span<const Sphere> spheres,
                                                       std::uint64_t merge_limit) {
  const std::size_t n = clusters.size();
  if (n == 0) return {};
  if (spheres.size() != n) fatal("every cluster has a sphere");

  // Shared edges by sorting (edge key, cluster) records, then cluster pairs.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> adjacency(n);
  {
    struct Record {
      std::uint64_t edge;
      std::uint32_t cluster;
      auto operator<=>(const Record&) const = default;
    };
    detail::Scratch<std::size_t> at;
    const std::size_t count =
        detail::exclusive_sums<std::size_t>(n, [&](std::size_t c) { return clusters[c].size() * 3; }, at);
    detail::Scratch<Record> all(count);
    detail::parallel_map(n, [&](std::size_t c) {
      std::size_t r = at[c];
      for (const Triangle& t : clusters[c])
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t a = t[k], b = t[(k + 1) % 3];
          all[r++] = Record{(std::min(a, b) << 32) | std::max(a, b), static_cast<std::uint32_t>(c)};
        }
    });
    detail::parallel_sort(all);
    const detail::Scratch<Record> records =
        detail::parallel_filter(all, [&](std::size_t i) { return i == 0 || all[i] != all[i - 1]; });
    // Each edge's run of clusters gives every pair of them, both ways.
    auto run_start = [&](std::size_t i) { return i == 0 || records[i].edge != records[i - 1].edge; };
    auto pairs_from = [&](std::size_t i) {
      std::size_t j = i + 1;
      while (j < records.size() && records[j].edge == records[i].edge) ++j;
      return (j - i) * (j - i - 1);
    };
    detail::Scratch<std::size_t> first_pair;
    const std::size_t pair_count = detail::exclusive_sums<std::size_t>(
        records.size(), [&](std::size_t i) { return run_start(i) ? pairs_from(i) : 0; }, first_pair);
    detail::Scratch<std::uint64_t> pairs(pair_count);
    detail::parallel_map(
        records.size(),
        [&](std::size_t i) {
          if (!run_start(i)) return;
          std::size_t j = i + 1;
          while (j < records.size() && records[j].edge == records[i].edge) ++j;
          std::size_t w = first_pair[i];
          for (std::size_t a = i; a < j; ++a)
            for (std::size_t b = a + 1; b < j; ++b) {
              const std::uint64_t x = records[a].cluster, y = records[b].cluster;
              pairs[w++] = (x << 32) | y;
              pairs[w++] = (y << 32) | x;
            }
        },
        4096);
    detail::parallel_sort(pairs);
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i + 1;
      while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
      adjacency[pairs[i] >> 32].emplace_back(static_cast<std::uint32_t>(pairs[i]),
                                             static_cast<std::uint32_t>(j - i));
      i = j;
    }
  }

  std::vector<Vec3> centres(n);
  for (std::size_t c = 0; c < n; ++c) centres[c] = {spheres[c][0], spheres[c][1], spheres[c][2]};
  const std::vector<std::uint32_t> order = partition::morton_order(centres);

  std::vector<std::uint32_t> group_of(n, NONE);
  std::vector<std::vector<std::uint32_t>> groups;
  Weights weights;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t seed = order[i];
    if (group_of[seed] != NONE) continue;
    const auto g = static_cast<std::uint32_t>(groups.size());
    std::vector<std::uint32_t> members{seed};
    group_of[seed] = g;
    weights.entries.clear();
    auto take_neighbours = [&](std::uint32_t c) {
      for (auto [nb, w] : adjacency[c])
        if (group_of[nb] == NONE) weights.add(nb, w);
    };
    take_neighbours(seed);
    while (members.size() <= 15 && !weights.entries.empty()) {
      std::size_t best = 0;
      for (std::size_t e = 1; e < weights.entries.size(); ++e) {
        const auto& cand = weights.entries[e];
        const auto& cur = weights.entries[best];
        if (cand.second > cur.second || (cand.second == cur.second && cand.first < cur.first)) best = e;
      }
      const std::uint32_t c = weights.entries[best].first;
      weights.entries[best] = weights.entries.back();
      weights.entries.pop_back();
      members.push_back(c);
      group_of[c] = g;
      take_neighbours(c);
    }
    if (weights.entries.empty() && members.size() < 6) {
      Sphere s = spheres[members[0]];
      for (std::size_t m = 1; m < members.size(); ++m) s = dag::merge_two(s, spheres[members[m]]);
      for (std::size_t j = i + 1; j < n && j <= i + 32; ++j) {
        if (members.size() >= 6) break;
        const std::uint32_t x = order[j];
        if (group_of[x] != NONE) continue;
        const Sphere& sx = spheres[x];
        const float dx = sx[0] - s[0], dy = sx[1] - s[1], dz = sx[2] - s[2];
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (sx[3] + 2.0f * s[3] >= d) {
          members.push_back(x);
          group_of[x] = g;
        }
      }
    }
    groups.push_back(std::move(members));
  }

  // Merge groups of one to five clusters into their best-connected neighbour.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t count = groups[g].size();
    if (count < 1 || count > 5) continue;
    weights.entries.clear();
    for (std::uint32_t c : groups[g])
      for (auto [nb, w] : adjacency[c])
        if (group_of[nb] != g) weights.add(group_of[nb], w);
    std::uint32_t target = NONE, best_w = 0;
    for (auto [h, w] : weights.entries) {
      if (groups[h].size() + count > merge_limit) continue;
      if (target == NONE || w > best_w || (w == best_w && h < target)) {
        target = h;
        best_w = w;
      }
    }
    if (target == NONE) continue;
    for (std::uint32_t c : groups[g]) group_of[c] = target;
    groups[target].insert(groups[target].end(), groups[g].begin(), groups[g].end());
    groups[g].clear();
  }
  std::erase_if(groups, [](const std::vector<std::uint32_t>& m) { return m.empty(); });
  return groups;
}

}  // namespace tarnwick::builder::group
