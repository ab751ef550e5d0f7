#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/partition.h>

#include "flat_map.h"
#include "parallel.h"

#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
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

struct Box {
  Vec3 lo, hi;
};

// The box around n points. Every piece starts from the first point; min and
// max then join alike in any grouping.
template <class Point>
Box bounds(std::size_t n, const Point& point) {
  const Box first{point(0), point(0)};
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, 4096), first,
      [&](const tbb::blocked_range<std::size_t>& r, Box b) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
          for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], point(i)[k]);
            b.hi[k] = std::max(b.hi[k], point(i)[k]);
          }
        return b;
      },
      [](Box a, const Box& b) {
        for (int k = 0; k < 3; ++k) {
          a.lo[k] = std::min(a.lo[k], b.lo[k]);
          a.hi[k] = std::max(a.hi[k], b.hi[k]);
        }
        return a;
      });
}

// Cells of the spatial grid: each distinct cell owns a run of the triangle
// array, ascending, compacted lazily as its triangles get used.
class CellGrid {
 public:
  using Key = std::array<std::int32_t, 3>;

  template <class Point>
  CellGrid(std::size_t n, const Point& centroid) {
    const auto [lo, hi] = bounds(n, centroid);
    const float ex = std::max(hi[0] - lo[0], 1e-6f);
    const float ey = std::max(hi[1] - lo[1], 1e-6f);
    const float ez = std::max(hi[2] - lo[2], 1e-6f);
    const float t = static_cast<float>(n);
    edge_ = std::max(std::sqrt((ex * ey + ey * ez + ez * ex) / std::max(t * 0.125f, 1.0f)), 1e-6f);
    low_ = lo;
    // The triangles sorted by (cell, number): each cell's run ascends.
    struct Entry {
      Key key;
      std::uint32_t triangle;
    };
    detail::Scratch<Entry> entries(n);
    detail::parallel_map(
        n, [&](std::size_t i) { entries[i] = Entry{cell(centroid(i)), static_cast<std::uint32_t>(i)}; }, 4096);
    detail::parallel_sort(entries, [](const Entry& a, const Entry& b) {
      return a.key != b.key ? a.key < b.key : a.triangle < b.triangle;
    });
    items_.resize(n);
    detail::parallel_map(n, [&](std::size_t i) { items_[i] = entries[i].triangle; }, 4096);
    auto starts_cell = [&](std::size_t i) { return i == 0 || entries[i].key != entries[i - 1].key; };
    detail::Scratch<std::uint32_t> at;
    const auto cells = detail::exclusive_sums<std::uint32_t>(n, starts_cell, at);
    keys_.resize(cells);
    begin_.resize(cells);
    detail::parallel_map(
        n,
        [&](std::size_t i) {
          if (!starts_cell(i)) return;
          keys_[at[i]] = entries[i].key;
          begin_[at[i]] = static_cast<std::uint32_t>(i);
        },
        4096);
    end_.resize(begin_.size());
    for (std::size_t c = 0; c < begin_.size(); ++c)
      end_[c] = c + 1 < begin_.size() ? begin_[c + 1] : static_cast<std::uint32_t>(n);
    std::size_t cap = 16;
    while (cap < keys_.size() * 2 + 16) cap *= 2;
    slots_.assign(cap, NONE);
    mask_ = cap - 1;
    for (std::size_t c = 0; c < keys_.size(); ++c) {
      std::size_t s = hash(keys_[c]) & mask_;
      while (slots_[s] != NONE) s = (s + 1) & mask_;
      slots_[s] = static_cast<std::uint32_t>(c);
    }
  }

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

namespace {

template <class Point>
std::vector<std::uint32_t> morton_order_by(std::size_t n, const Point& point) {
  if (n == 0) return {};
  const Box box = bounds(n, point);
  const Vec3 &lo = box.lo, &hi = box.hi;
  const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const float scale = 1023.0f / std::max(extent, 1e-12f);
  detail::Scratch<std::uint64_t> keyed(n);
  detail::parallel_map(
      n,
      [&](std::size_t i) {
        std::uint32_t q[3];
        for (int k = 0; k < 3; ++k) q[k] = saturating_cast<std::uint32_t>((point(i)[k] - lo[k]) * scale);
        keyed[i] = (static_cast<std::uint64_t>(morton_code(q[0], q[1], q[2])) << 32) | i;
      },
      4096);
  detail::parallel_sort(keyed);
  std::vector<std::uint32_t> order(n);
  detail::parallel_map(n, [&](std::size_t i) { order[i] = static_cast<std::uint32_t>(keyed[i]); }, 4096);
  return order;
}

}  // namespace

std::vector<std::uint32_t> morton_order(std::span<const Vec3> points) {
  return morton_order_by(points.size(), [&](std::size_t i) -> const Vec3& { return points[i]; });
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

  // What growth reads of a triangle, in one place for locality: its centroid,
  // its vertices in dense numbers (first use) and its neighbours.
  struct TriangleData {
    Vec3 centroid;
    std::array<std::uint32_t, 3> vertices;
    std::array<std::uint32_t, 3> adjacent;
  };
  detail::Scratch<TriangleData> data(n);
  std::uint32_t vertex_count = 0;
  auto number_vertices = [&](auto& numbers, auto&& number_of) {
    for (std::size_t t = 0; t < n; ++t)
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = triangles[t][k];
        if (v >= positions.size()) fatal("triangle vertex index beyond the positions");
        data[t].vertices[k] = number_of(numbers, v);
      }
  };
  if (positions.size() <= n * 6) {
    // Positions about as many as the corners: a direct table of each
    // position's first corner, then the first corners numbered in order.
    std::vector<std::atomic<std::uint32_t>> first(positions.size());
    detail::parallel_map(positions.size(), [&](std::size_t v) { first[v].store(NONE, std::memory_order_relaxed); }, 4096);
    std::atomic<bool> beyond{false};
    detail::parallel_map(
        n * 3,
        [&](std::size_t corner) {
          const std::uint32_t v = triangles[corner / 3][corner % 3];
          if (v >= positions.size()) {
            beyond.store(true, std::memory_order_relaxed);
            return;
          }
          std::uint32_t seen = first[v].load(std::memory_order_relaxed);
          while (corner < seen && !first[v].compare_exchange_weak(seen, static_cast<std::uint32_t>(corner))) {
          }
        },
        4096);
    if (beyond) fatal("triangle vertex index beyond the positions");
    detail::Scratch<std::uint32_t> number;
    vertex_count = detail::exclusive_sums<std::uint32_t>(
        n * 3,
        [&](std::size_t corner) { return first[triangles[corner / 3][corner % 3]].load(std::memory_order_relaxed) == corner; },
        number);
    detail::parallel_map(
        n * 3,
        [&](std::size_t corner) {
          const std::uint32_t v = triangles[corner / 3][corner % 3];
          data[corner / 3].vertices[corner % 3] = number[first[v].load(std::memory_order_relaxed)];
        },
        4096);
  } else {
    // A few triangles over a large mesh: cost follows the triangles.
    detail::FlatMap<std::uint32_t> numbers(n * 3);
    number_vertices(numbers, [&](detail::FlatMap<std::uint32_t>& table, std::uint32_t v) {
      auto [slot, fresh] = table.insert(v, vertex_count);
      if (fresh) ++vertex_count;
      return *slot;
    });
  }
  detail::parallel_map(
      n,
      [&](std::size_t t) {
        const Vec3& a = positions[triangles[t][0]];
        const Vec3& b = positions[triangles[t][1]];
        const Vec3& c = positions[triangles[t][2]];
        for (int k = 0; k < 3; ++k) data[t].centroid[k] = (a[k] + b[k] + c[k]) / 3.0f;
        data[t].adjacent = {NONE, NONE, NONE};
      },
      4096);

  // Adjacency: of the records (edge key, triangle, corner) of one edge in
  // ascending order, the first two are linked. The records of an edge are
  // found through the triangles of one of its vertices (ascending), so no
  // edge table needs sorting.
  {
    std::vector<std::uint32_t> first(static_cast<std::size_t>(vertex_count) + 1, 0);
    for (const TriangleData& d : data)
      for (std::uint32_t v : d.vertices) ++first[v + 1];
    for (std::size_t v = 0; v < vertex_count; ++v) first[v + 1] += first[v];
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1), around(n * 3);
    for (std::size_t t = 0; t < n; ++t)
      for (std::uint32_t v : data[t].vertices) around[fill[v]++] = static_cast<std::uint32_t>(t);
    auto edge_key = [&](std::uint32_t t, std::uint32_t k) {
      const std::uint64_t a = data[t].vertices[k], b = data[t].vertices[(k + 1) % 3];
      return (std::min(a, b) << 32) | std::max(a, b);
    };
    // Each link is written once, by the first record of its edge; a link
    // already made only saves looking (it never belongs to that record).
    auto link = [&](std::uint32_t t, std::uint32_t k) { return std::atomic_ref<std::uint32_t>(data[t].adjacent[k]); };
    detail::parallel_map(n, [&](std::size_t tt) {
      const auto t = static_cast<std::uint32_t>(tt);
      for (std::uint32_t k = 0; k < 3; ++k) {
        if (link(t, k).load(std::memory_order_relaxed) != NONE) continue;
        const std::uint64_t key = edge_key(t, k);
        const std::uint32_t a = data[t].vertices[k];
        // The first two records of this key, in (triangle, corner) order.
        std::uint32_t found = 0, rt[2] = {0, 0}, rk[2] = {0, 0};
        std::uint32_t previous = NONE;
        for (std::uint32_t i = first[a]; i < first[a + 1] && found < 2; ++i) {
          const std::uint32_t u = around[i];
          if (u == previous) continue;  // a triangle listed twice at a repeated vertex
          previous = u;
          for (std::uint32_t j = 0; j < 3 && found < 2; ++j)
            if (edge_key(u, j) == key) {
              rt[found] = u;
              rk[found] = j;
              ++found;
            }
        }
        if (found == 2 && rt[0] == t && rk[0] == k) {
          link(rt[0], rk[0]).store(rt[1], std::memory_order_relaxed);
          link(rt[1], rk[1]).store(rt[0], std::memory_order_relaxed);
        }
      }
    }, 1024);
  }

  auto centroid_of = [&](std::size_t t) -> const Vec3& { return data[t].centroid; };
  const std::vector<std::uint32_t> order = morton_order_by(n, centroid_of);
  CellGrid grid(n, centroid_of);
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
      const TriangleData& d = data[t];
      used[t] = 1;
      members.push_back(t);
      for (int k = 0; k < 3; ++k) sums[k] += d.centroid[k];
      for (int k = 0; k < 3; ++k)
        if (mark[d.vertices[k]] != q) {
          mark[d.vertices[k]] = q;
          ++vertices;
        }
      for (int k = 0; k < 3; ++k)
        if (d.adjacent[k] != NONE && !used[d.adjacent[k]]) frontier.push_back(d.adjacent[k]);
    };
    auto fresh_vertices = [&](const TriangleData& d) {
      return static_cast<std::uint64_t>(mark[d.vertices[0]] != q) + (mark[d.vertices[1]] != q) +
             (mark[d.vertices[2]] != q);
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
        const TriangleData& d = data[c];
        const std::uint64_t fresh = fresh_vertices(d);
        if (vertices + fresh <= max_vertices) {
          int free = 0;
          for (int k = 0; k < 3; ++k) free += d.adjacent[k] != NONE && !used[d.adjacent[k]];
          const float d2 = dist2(d.centroid, m);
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
                           if (vertices + fresh_vertices(data[t]) > max_vertices) return;
                           const float d2 = dist2(data[t].centroid, m);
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
  std::vector<std::uint32_t> neighbours, scratch;
  auto distinct_in = [&](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    scratch.clear();
    for (const auto* list : {&a, &b})
      for (std::uint32_t t : *list) scratch.insert(scratch.end(), data[t].vertices.begin(), data[t].vertices.end());
    std::sort(scratch.begin(), scratch.end());
    return static_cast<std::uint64_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
  };
  for (const std::uint32_t p : by_size) {
    const std::size_t count = clusters[p].size();
    if (count < 1 || count > 63) continue;
    neighbours.clear();
    for (std::uint32_t t : clusters[p])
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = data[t].adjacent[k];
        if (a != NONE && cluster_of[a] != p) neighbours.push_back(cluster_of[a]);
      }
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    std::uint32_t target = NONE;
    for (const std::uint32_t nb : neighbours) {
      const std::size_t size = clusters[nb].size();
      if (size + count > max_triangles) continue;
      if (target != NONE && size < clusters[target].size()) continue;
      if (distinct_in(clusters[nb], clusters[p]) > max_vertices) continue;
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
