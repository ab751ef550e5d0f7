#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/partition.h>

#include "flat_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::builder::partition {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

std::uint32_t spread10(std::uint32_t v) {
  v &= 0x3FFu;
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

// Cells of the spatial grid: each distinct cell owns a run of the triangle
// array, ascending, compacted lazily as its triangles get used.
class CellGrid {
 public:
  CellGrid(std::span<const Vec3> centroids) {
    const std::size_t n = centroids.size();
    Vec3 lo = centroids[0], hi = centroids[0];
    for (const Vec3& c : centroids)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
      }
    const float ex = std::max(hi[0] - lo[0], 1e-6f);
    const float ey = std::max(hi[1] - lo[1], 1e-6f);
    const float ez = std::max(hi[2] - lo[2], 1e-6f);
    const float t = static_cast<float>(n);
    edge_ = std::max(std::sqrt((ex * ey + ey * ez + ez * ex) / std::max(t * 0.125f, 1.0f)), 1e-6f);
    low_ = lo;
    std::vector<std::uint32_t> cell_of(n);
    std::size_t cap = 16;
    while (cap < n * 2 + 16) cap *= 2;
    slots_.assign(cap, NONE);
    mask_ = cap - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const Key key = cell(centroids[i]);
      std::size_t s = hash(key) & mask_;
      while (slots_[s] != NONE && keys_[slots_[s]] != key) s = (s + 1) & mask_;
      if (slots_[s] == NONE) {
        slots_[s] = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        begin_.push_back(0);
      }
      cell_of[i] = slots_[s];
      ++begin_[slots_[s]];
    }
    std::uint32_t sum = 0;
    for (std::uint32_t& b : begin_) {
      const std::uint32_t c = b;
      b = sum;
      sum += c;
    }
    end_ = begin_;
    items_.resize(n);
    for (std::size_t i = 0; i < n; ++i) items_[end_[cell_of[i]]++] = static_cast<std::uint32_t>(i);
  }

  using Key = std::array<std::int32_t, 3>;

  Key cell(const Vec3& p) const {
    Key k{};
    for (int a = 0; a < 3; ++a) k[a] = saturating_cast<std::int32_t>(std::floor((p[a] - low_[a]) / edge_));
    return k;
  }

  float edge() const { return edge_; }

  // Visits the unused triangles of a cell in ascending order.
  template <class Used, class Visit>
  void visit(const Key& key, const Used& used, const Visit& f) {
    std::size_t s = hash(key) & mask_;
    while (slots_[s] != NONE && keys_[slots_[s]] != key) s = (s + 1) & mask_;
    if (slots_[s] == NONE) return;
    const std::uint32_t c = slots_[s];
    std::uint32_t w = begin_[c];
    for (std::uint32_t r = begin_[c]; r < end_[c]; ++r) {
      const std::uint32_t t = items_[r];
      if (used(t)) continue;
      items_[w++] = t;
      f(t);
    }
    end_[c] = w;
  }

 private:
  static std::uint64_t hash(const Key& k) {
    const std::uint64_t a = static_cast<std::uint32_t>(k[0]);
    const std::uint64_t b = static_cast<std::uint32_t>(k[1]);
    const std::uint64_t c = static_cast<std::uint32_t>(k[2]);
    return detail::mix64(a ^ (b << 21) ^ (c << 42) ^ (c >> 22) * 0x9E3779B97F4A7C15ull);
  }

  Vec3 low_{};
  float edge_ = 1.0f;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<Key> keys_;
  std::vector<std::uint32_t> begin_, end_, items_;
};

float dist2(const Vec3& a, const Vec3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

std::uint32_t morton_code(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return spread10(x) | (spread10(y) << 1) | (spread10(z) << 2);
}

std::vector<std::uint32_t> morton_order(std::span<const Vec3> points) {
  if (points.empty()) return {};
  Vec3 lo = points[0], hi = points[0];
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const float scale = 1023.0f / std::max(extent, 1e-12f);
  std::vector<std::uint64_t> keyed(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::uint32_t q[3];
    for (int k = 0; k < 3; ++k) q[k] = saturating_cast<std::uint32_t>((points[i][k] - lo[k]) * scale);
    keyed[i] = (static_cast<std::uint64_t>(morton_code(q[0], q[1], q[2])) << 32) | i;
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(points.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<std::uint32_t>(keyed[i]);
  return order;
}

std::uint64_t distinct_vertex_count(std::span<const Triangle> triangles,
                                    std::span<const std::uint32_t> first,
                                    std::span<const std::uint32_t> second) {
  std::vector<std::uint32_t> v;
  v.reserve((first.size() + second.size()) * 3);
  for (auto list : {first, second})
    for (std::uint32_t t : list) {
      if (t >= triangles.size()) fatal("triangle number beyond the triangles");
      v.insert(v.end(), triangles[t].begin(), triangles[t].end());
    }
  std::sort(v.begin(), v.end());
  return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

std::vector<std::vector<std::uint32_t>> partition_clusters(std::span<const Triangle> triangles,
                                                           std::span<const Vec3> positions,
                                                           std::uint64_t max_triangles,
                                                           std::uint64_t max_vertices) {
  const std::size_t n = triangles.size();
  if (n == 0) return {};
  if (n >= NONE) fatal("too many triangles for 32-bit triangle numbers");

  // Dense vertex numbers by first use.
  std::vector<Triangle> dense(n);
  std::uint32_t vertex_count = 0;
  {
    detail::FlatMap<std::uint32_t> numbers(std::min<std::size_t>(n * 3, 1u << 20));
    for (std::size_t t = 0; t < n; ++t)
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = triangles[t][k];
        if (v >= positions.size()) fatal("triangle vertex index beyond the positions");
        auto [slot, fresh] = numbers.insert(v, vertex_count);
        if (fresh) ++vertex_count;
        dense[t][k] = *slot;
      }
  }

  std::vector<Vec3> centroids(n);
  for (std::size_t t = 0; t < n; ++t) {
    const Vec3& a = positions[triangles[t][0]];
    const Vec3& b = positions[triangles[t][1]];
    const Vec3& c = positions[triangles[t][2]];
    for (int k = 0; k < 3; ++k) centroids[t][k] = (a[k] + b[k] + c[k]) / 3.0f;
  }

  // Adjacency from sorted edge records: (key, triangle << 2 | corner).
  std::vector<std::array<std::uint32_t, 3>> adjacency(n, {NONE, NONE, NONE});
  {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(n * 3);
    for (std::size_t t = 0; t < n; ++t)
      for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint64_t a = dense[t][k], b = dense[t][(k + 1) % 3];
        edges[t * 3 + k] = {(std::min(a, b) << 32) | std::max(a, b), (static_cast<std::uint64_t>(t) << 2) | k};
      }
    std::sort(edges.begin(), edges.end());
    for (std::size_t i = 0; i < edges.size();) {
      std::size_t j = i + 1;
      while (j < edges.size() && edges[j].first == edges[i].first) ++j;
      if (j - i >= 2) {
        const auto t0 = static_cast<std::uint32_t>(edges[i].second >> 2);
        const auto c0 = static_cast<std::uint32_t>(edges[i].second & 3);
        const auto t1 = static_cast<std::uint32_t>(edges[i + 1].second >> 2);
        const auto c1 = static_cast<std::uint32_t>(edges[i + 1].second & 3);
        adjacency[t0][c0] = t1;
        adjacency[t1][c1] = t0;
      }
      i = j;
    }
  }

  const std::vector<std::uint32_t> order = morton_order(centroids);
  CellGrid grid(centroids);
  const float s = grid.edge();

  std::vector<std::uint8_t> used(n, 0);
  std::vector<std::int32_t> mark(vertex_count, -1);
  std::vector<std::vector<std::uint32_t>> clusters;

  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> frontier;
  for (const std::uint32_t seed : order) {
    if (used[seed]) continue;
    const auto q = static_cast<std::int32_t>(clusters.size());
    members.clear();
    frontier.clear();
    float sums[3] = {0, 0, 0};
    std::uint64_t vertices = 0;
    auto add = [&](std::uint32_t t) {
      used[t] = 1;
      members.push_back(t);
      for (int k = 0; k < 3; ++k) sums[k] += centroids[t][k];
      for (int k = 0; k < 3; ++k)
        if (mark[dense[t][k]] != q) {
          mark[dense[t][k]] = q;
          ++vertices;
        }
      for (int k = 0; k < 3; ++k)
        if (adjacency[t][k] != NONE && !used[adjacency[t][k]]) frontier.push_back(adjacency[t][k]);
    };
    auto fresh_vertices = [&](std::uint32_t t) {
      return static_cast<std::uint64_t>(mark[dense[t][0]] != q) + (mark[dense[t][1]] != q) +
             (mark[dense[t][2]] != q);
    };
    add(seed);
    while (members.size() < max_triangles) {
      const float count = static_cast<float>(members.size());
      const Vec3 m{sums[0] / count, sums[1] / count, sums[2] / count};
      std::uint32_t best = NONE;
      float best_score = 0.0f;
      for (std::size_t i = 0; i < frontier.size();) {
        const std::uint32_t c = frontier[i];
        if (used[c]) {
          frontier[i] = frontier.back();
          frontier.pop_back();
          continue;
        }
        const std::uint64_t fresh = fresh_vertices(c);
        if (vertices + fresh <= max_vertices) {
          int free = 0;
          for (int k = 0; k < 3; ++k) free += adjacency[c][k] != NONE && !used[adjacency[c][k]];
          const float d2 = dist2(centroids[c], m);
          const float score = (1.0f + 0.5f * static_cast<float>(free)) *
                              ((1.0f + 0.5f * static_cast<float>(fresh)) * d2);
          if (best == NONE || score < best_score) {
            best = c;
            best_score = score;
          }
        }
        ++i;
      }
      if (best != NONE) {
        add(best);
        continue;
      }
      // Nothing adjacent fits: the nearest free triangle within six rings.
      const CellGrid::Key centre = grid.cell(m);
      float best_d2 = 0.0f;
      for (std::int64_t r = 0; r <= 6; ++r) {
        if (r >= 1 && best != NONE) {
          const float reach = static_cast<float>(r - 1) * s;
          if (best_d2 <= reach * reach) break;
        }
        for (std::int64_t dz = -r; dz <= r; ++dz)
          for (std::int64_t dy = -r; dy <= r; ++dy) {
            const bool shell = dz == -r || dz == r || dy == -r || dy == r;
            for (std::int64_t dx = -r; dx <= r; dx += (shell || r == 0) ? 1 : 2 * r) {
              const std::int64_t x = centre[0] + dx, y = centre[1] + dy, z = centre[2] + dz;
              constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
              constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
              if (x < lo || x > hi || y < lo || y > hi || z < lo || z > hi) continue;
              grid.visit(CellGrid::Key{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                       static_cast<std::int32_t>(z)},
                         [&](std::uint32_t t) { return used[t] != 0; },
                         [&](std::uint32_t t) {
                           if (vertices + fresh_vertices(t) > max_vertices) return;
                           const float d2 = dist2(centroids[t], m);
                           if (best == NONE || d2 < best_d2) {
                             best = t;
                             best_d2 = d2;
                           }
                         });
            }
          }
      }
      if (best == NONE) break;
      add(best);
    }
    clusters.push_back(members);
  }

  // Merge clusters of fewer than 64 triangles into a neighbour that takes them.
  std::vector<std::uint32_t> cluster_of(n);
  for (std::size_t c = 0; c < clusters.size(); ++c)
    for (std::uint32_t t : clusters[c]) cluster_of[t] = static_cast<std::uint32_t>(c);
  std::vector<std::uint32_t> by_size(clusters.size());
  for (std::size_t c = 0; c < by_size.size(); ++c) by_size[c] = static_cast<std::uint32_t>(c);
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return clusters[a].size() < clusters[b].size(); });
  std::vector<std::uint32_t> neighbours;
  for (const std::uint32_t p : by_size) {
    const std::size_t count = clusters[p].size();
    if (count < 1 || count > 63) continue;
    neighbours.clear();
    for (std::uint32_t t : clusters[p])
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = adjacency[t][k];
        if (a != NONE && cluster_of[a] != p) neighbours.push_back(cluster_of[a]);
      }
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    std::uint32_t target = NONE;
    for (const std::uint32_t nb : neighbours) {
      const std::size_t size = clusters[nb].size();
      if (size + count > max_triangles) continue;
      if (target != NONE && size < clusters[target].size()) continue;
      if (distinct_vertex_count(dense, clusters[nb], clusters[p]) > max_vertices) continue;
      // Ascending walk: an equal count replaces, so the highest number wins.
      target = nb;
    }
    if (target == NONE) continue;
    for (std::uint32_t t : clusters[p]) cluster_of[t] = target;
    clusters[target].insert(clusters[target].end(), clusters[p].begin(), clusters[p].end());
    clusters[p].clear();
  }
  std::erase_if(clusters, [](const std::vector<std::uint32_t>& c) { return c.empty(); });
  return clusters;
}

}  // namespace tarnwick::builder::partition
