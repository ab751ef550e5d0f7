#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/thin.h>

#include "flat_map.h"
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace tarnwick::builder::thin {

namespace {

D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Normalised copy, or nothing when the reciprocal length is zero, infinite or NaN.
std::optional<D3> normalised(const D3& v) {
  const double inv = 1.0 / std::sqrt(dot(v, v));
  if (inv == 0.0 || !std::isfinite(inv)) return std::nullopt;
  return D3{v[0] * inv, v[1] * inv, v[2] * inv};
}

const Vec3& position_at(std::span<const Vec3> positions, std::uint32_t index) {
  if (index >= positions.size()) fatal("position index beyond the positions");
  return positions[index];
}

D3 widen(const Vec3& p) { return {p[0], p[1], p[2]}; }

const BuildTriangle& triangle_at(std::span<const BuildTriangle> triangles, std::uint32_t index) {
  if (index >= triangles.size()) fatal("triangle index beyond the triangles");
  return triangles[index];
}

struct Covariance {
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  void add(const D3& o) {
    xx += o[0] * o[0], xy += o[0] * o[1], xz += o[0] * o[2];
    yy += o[1] * o[1], yz += o[1] * o[2], zz += o[2] * o[2];
  }
  D3 times(const D3& v) const {
    return {xx * v[0] + xy * v[1] + xz * v[2], xy * v[0] + yy * v[1] + yz * v[2],
            xz * v[0] + yz * v[1] + zz * v[2]};
  }
  D3 principal(D3 v) const {
    for (int step = 0; step < 16; ++step)
      if (auto n = normalised(times(v))) v = *n;
    return v;
  }
};

// Sum of the triangles' cross products and their summed area.
std::pair<D3, double> cross_sum(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                                std::span<const Vec3> positions) {
  D3 s{0, 0, 0};
  double area = 0;
  for (std::uint32_t t : part) {
    const auto& c = triangle_at(triangles, t).corners;
    const D3 p0 = widen(position_at(positions, c[0].position));
    const D3 cr = cross(sub(widen(position_at(positions, c[1].position)), p0),
                        sub(widen(position_at(positions, c[2].position)), p0));
    for (int k = 0; k < 3; ++k) s[k] += cr[k];
    area += std::sqrt(dot(cr, cr)) / 2;
  }
  return {s, area};
}

D3 centroid_of(const PartVertices& pv) {
  D3 c{0, 0, 0};
  for (const D3& p : pv.points)
    for (int k = 0; k < 3; ++k) c[k] += p[k];
  const double n = static_cast<double>(pv.points.size());
  if (n > 0)
    for (double& x : c) x /= n;
  return c;
}

std::pair<double, double> projection_range(const PartVertices& pv, const D3& centroid, const D3& axis) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const D3& p : pv.points) {
    const double d = dot(sub(p, centroid), axis);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  return {lo, hi};
}

PartSplit split_parts(std::span<const BuildTriangle> triangles, std::span<const std::uint8_t>* lock_flags) {
  const std::size_t n = triangles.size();
  detail::FlatMap<std::uint32_t> dense(n + 16);
  std::vector<std::uint32_t> parent;
  std::vector<std::array<std::uint32_t, 3>> corners(n);
  for (std::size_t t = 0; t < n; ++t)
    for (int k = 0; k < 3; ++k) {
      auto [slot, fresh] = dense.insert(triangles[t].corners[k].position, static_cast<std::uint32_t>(parent.size()));
      if (fresh) parent.push_back(*slot);
      corners[t][k] = *slot;
    }
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& c : corners) {
    const std::uint32_t r0 = find(c[0]);
    const std::uint32_t r1 = find(c[1]);
    parent[r1] = r0;
    const std::uint32_t r2 = find(c[2]);
    parent[r2] = find(r0);
  }
  constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::vector<std::uint32_t> part_of_root(parent.size(), NONE);
  std::vector<std::vector<std::uint32_t>> found;
  std::vector<std::uint8_t> marked;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint32_t root = find(corners[t][0]);
    if (part_of_root[root] == NONE) {
      part_of_root[root] = static_cast<std::uint32_t>(found.size());
      found.emplace_back();
      marked.push_back(0);
    }
    const std::uint32_t p = part_of_root[root];
    found[p].push_back(static_cast<std::uint32_t>(t));
    if (lock_flags != nullptr && !marked[p])
      for (const Corner& c : triangles[t].corners) {
        if (c.position >= lock_flags->size()) fatal("position index beyond the lock flags");
        if ((*lock_flags)[c.position] != 0) {
          marked[p] = 1;
          break;
        }
      }
  }
  const auto limit = saturating_cast<std::uint64_t>(std::max(static_cast<float>(n) * 0.125f, 1.0f));
  PartSplit split;
  for (std::size_t p = 0; p < found.size(); ++p) {
    if (marked[p] || found[p].size() > limit)
      split.rest.insert(split.rest.end(), found[p].begin(), found[p].end());
    else
      split.parts.push_back(std::move(found[p]));
  }
  if (split.parts.size() < 8) {
    for (const auto& part : split.parts) split.rest.insert(split.rest.end(), part.begin(), part.end());
    split.parts.clear();
    std::sort(split.rest.begin(), split.rest.end());
  }
  return split;
}

}  // namespace

PartSplit find_parts(std::span<const BuildTriangle> triangles) { return split_parts(triangles, nullptr); }

bool has_parts(std::span<const BuildTriangle> triangles, std::size_t position_count) {
  const std::size_t n = triangles.size();
  if (position_count >= 0xFFFFFFFFu) fatal("too many positions for 32-bit position numbers");
  // The pieces by a union-find that many threads join at once: a root is
  // only ever linked below a smaller one, so the pieces found are the same
  // whatever the order of the joins.
  std::vector<std::atomic<std::uint32_t>> parent(position_count);
  detail::parallel_map(position_count, [&](std::size_t i) { parent[i].store(static_cast<std::uint32_t>(i)); }, 4096);
  auto find = [&](std::uint32_t x) {
    for (;;) {
      std::uint32_t p = parent[x].load();
      if (p == x) return x;
      const std::uint32_t up = parent[p].load();
      if (up != p) parent[x].compare_exchange_weak(p, up);
      x = up;
    }
  };
  auto join = [&](std::uint32_t a, std::uint32_t b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      std::uint32_t expected = a;
      if (parent[a].compare_exchange_strong(expected, b)) return;
    }
  };
  std::atomic<bool> beyond{false};
  detail::parallel_map(
      n,
      [&](std::size_t t) {
        const auto& c = triangles[t].corners;
        if (c[0].position >= position_count || c[1].position >= position_count || c[2].position >= position_count) {
          beyond = true;
          return;
        }
        join(c[0].position, c[1].position);
        join(c[0].position, c[2].position);
      },
      1024);
  if (beyond) fatal("position index beyond the positions");
  std::vector<std::atomic<std::uint32_t>> size(position_count);
  detail::parallel_map(position_count, [&](std::size_t i) { size[i].store(0, std::memory_order_relaxed); }, 4096);
  detail::parallel_map(
      n, [&](std::size_t t) { size[find(triangles[t].corners[0].position)].fetch_add(1, std::memory_order_relaxed); },
      4096);
  const auto limit = saturating_cast<std::uint64_t>(std::max(static_cast<float>(n) * 0.125f, 1.0f));
  std::atomic<std::uint64_t> small{0};
  detail::parallel_map(
      position_count,
      [&](std::size_t i) {
        const std::uint32_t s = size[i].load(std::memory_order_relaxed);
        if (s > 0 && s <= limit) small.fetch_add(1, std::memory_order_relaxed);
      },
      4096);
  return small.load() >= 8;
}

PartSplit find_free_parts(std::span<const BuildTriangle> triangles, std::span<const std::uint8_t> lock_flags) {
  return split_parts(triangles, &lock_flags);
}

PartVertices part_vertices(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                           std::span<const Vec3> positions) {
  PartVertices pv;
  for (std::uint32_t t : part)
    for (const Corner& c : triangle_at(triangles, t).corners) pv.indices.push_back(c.position);
  std::sort(pv.indices.begin(), pv.indices.end());
  pv.indices.erase(std::unique(pv.indices.begin(), pv.indices.end()), pv.indices.end());
  pv.points.reserve(pv.indices.size());
  for (std::uint32_t i : pv.indices) pv.points.push_back(widen(position_at(positions, i)));
  return pv;
}

std::optional<double> strand_radius(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                                    std::span<const Vec3> positions) {
  const auto [s, area] = cross_sum(triangles, part, positions);
  if (std::sqrt(dot(s, s)) / 2 > 0.3 * area) return std::nullopt;
  const PartVertices pv = part_vertices(triangles, part, positions);
  if (pv.points.empty()) return area / (2 * std::numbers::pi * 1e-9);
  const D3 centroid = centroid_of(pv);
  Covariance cov;
  for (const D3& p : pv.points) cov.add(sub(p, centroid));
  const D3 axis = cov.principal({0.57, 0.58, 0.58});
  const auto [lo, hi] = projection_range(pv, centroid, axis);
  const double length = std::max(hi - lo, 1e-9);
  return area / (2 * std::numbers::pi * length);
}

PartFrame flat_frame(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                     std::span<const Vec3> positions) {
  const PartVertices pv = part_vertices(triangles, part, positions);
  PartFrame frame;
  frame.centroid = centroid_of(pv);
  const D3 n = normalised(cross_sum(triangles, part, positions).first).value_or(D3{0, 1, 0});
  Covariance cov;
  for (const D3& p : pv.points) {
    const D3 o = sub(p, frame.centroid);
    const double along = dot(o, n);
    cov.add({o[0] - along * n[0], o[1] - along * n[1], o[2] - along * n[2]});
  }
  const double s = std::copysign(1.0, n[2]);
  const double a = -1.0 / (s + n[2]);
  const double b = n[0] * n[1] * a;
  const D3 axis = cov.principal({b, s + n[1] * n[1] * a, -n[1]});
  frame.width_axis = normalised(cross(n, axis)).value_or(D3{1, 0, 0});
  const auto [lo, hi] = projection_range(pv, frame.centroid, axis);
  frame.length = hi - lo;
  const auto [wlo, whi] = projection_range(pv, frame.centroid, frame.width_axis);
  frame.width = std::max(whi - wlo, 1e-9);
  return frame;
}

double part_width(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                  std::span<const Vec3> positions) {
  if (const auto r = strand_radius(triangles, part, positions)) return 2 * *r;
  return flat_frame(triangles, part, positions).width;
}

void keep_narrow_parts(std::span<const BuildTriangle> triangles, PartSplit& split, std::span<const Vec3> positions) {
  if (split.parts.empty()) return;
  std::vector<double> widths;
  widths.reserve(split.parts.size());
  for (const auto& part : split.parts) widths.push_back(part_width(triangles, part, positions));
  std::vector<double> sorted = widths;
  std::sort(sorted.begin(), sorted.end(), [](double x, double y) {
    auto key = [](double d) {
      auto b = std::bit_cast<std::int64_t>(d);
      return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    };
    return key(x) < key(y);
  });
  const double median = sorted[sorted.size() / 2];
  std::vector<std::vector<std::uint32_t>> kept;
  for (std::size_t p = 0; p < split.parts.size(); ++p) {
    if (widths[p] <= 3 * median)
      kept.push_back(std::move(split.parts[p]));
    else
      split.rest.insert(split.rest.end(), split.parts[p].begin(), split.parts[p].end());
  }
  if (kept.size() < 8) {
    for (const auto& part : kept) split.rest.insert(split.rest.end(), part.begin(), part.end());
    kept.clear();
  }
  split.parts = std::move(kept);
  std::sort(split.rest.begin(), split.rest.end());
}

std::uint64_t part_key(std::span<const BuildTriangle> triangles, std::span<const std::uint32_t> part,
                       std::span<const Vec3> positions) {
  float s[3] = {0, 0, 0};
  for (std::uint32_t t : part)
    for (const Corner& c : triangle_at(triangles, t).corners) {
      const Vec3& p = position_at(positions, c.position);
      for (int k = 0; k < 3; ++k) s[k] += p[k];
    }
  const float count = 3.0f * static_cast<float>(part.size());
  const std::uint64_t x = std::bit_cast<std::uint32_t>(s[0] / count);
  const std::uint64_t y = std::bit_cast<std::uint32_t>(s[1] / count);
  const std::uint64_t z = std::bit_cast<std::uint32_t>(s[2] / count);
  return detail::mix64(x ^ (y << 21) ^ std::rotl(z, 42));
}

ThinnedParts thin_parts(std::span<const BuildTriangle> triangles, std::span<const std::vector<std::uint32_t>> parts,
                        std::span<const Vec3> positions, std::span<const VertexAttributes> attributes,
                        std::uint64_t budget) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p)
    keyed[p] = {part_key(triangles, parts[p], positions), static_cast<std::uint32_t>(p)};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> kept;
  std::uint64_t taken = 0;
  for (const auto& [key, p] : keyed) {
    if (taken >= budget) break;
    kept.push_back(p);
    taken += parts[p].size();
  }
  double all = 0, kept_area = 0;
  for (const auto& part : parts) all += cross_sum(triangles, part, positions).second;
  for (std::uint32_t p : kept) kept_area += cross_sum(triangles, parts[p], positions).second;
  const double o = kept_area > 0 ? all / kept_area : 1.0;

  ThinnedParts out;
  for (std::uint32_t p : kept) {
    const auto& part = parts[p];
    const PartVertices pv = part_vertices(triangles, part, positions);
    const std::optional<double> r = strand_radius(triangles, part, positions);
    const PartFrame frame = flat_frame(triangles, part, positions);
    std::vector<D3> moved(pv.points);
    if (r) {
      std::vector<D3> sums(pv.indices.size(), D3{0, 0, 0});
      for (std::uint32_t t : part)
        for (const Corner& c : triangles[t].corners) {
          if (c.attribute >= attributes.size()) fatal("attribute index beyond the attributes");
          const std::size_t i =
              std::lower_bound(pv.indices.begin(), pv.indices.end(), c.position) - pv.indices.begin();
          const Vec3& nrm = attributes[c.attribute].normal;
          for (int k = 0; k < 3; ++k) sums[i][k] += nrm[k];
        }
      for (std::size_t i = 0; i < moved.size(); ++i)
        if (auto dir = normalised(sums[i]))
          for (int k = 0; k < 3; ++k) moved[i][k] += (*dir)[k] * *r * (o - 1);
    } else {
      const double k = std::min(o, std::max(frame.length / frame.width, 1.0));
      const double s = std::sqrt(o / k);
      for (std::size_t i = 0; i < moved.size(); ++i) {
        const D3 d = sub(pv.points[i], frame.centroid);
        const double w = dot(frame.width_axis, d) * (k - 1);
        for (int a = 0; a < 3; ++a) moved[i][a] = frame.centroid[a] + (d[a] + w * frame.width_axis[a]) * s;
      }
    }
    const std::uint32_t base = static_cast<std::uint32_t>(out.positions.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
      const Vec3 now{static_cast<float>(moved[i][0]), static_cast<float>(moved[i][1]),
                     static_cast<float>(moved[i][2])};
      const Vec3& was = positions[pv.indices[i]];
      const float dx = now[0] - was[0], dy = now[1] - was[1], dz = now[2] - was[2];
      out.max_move = std::max(out.max_move, std::sqrt(dx * dx + dy * dy + dz * dz));
      out.positions.push_back(now);
      out.sources.push_back(pv.indices[i]);
    }
    for (std::uint32_t t : part) {
      BuildTriangle nt = triangles[t];
      for (Corner& c : nt.corners) {
        const auto i = static_cast<std::uint32_t>(
            std::lower_bound(pv.indices.begin(), pv.indices.end(), c.position) - pv.indices.begin());
        c.position = (base + i) | NEW_POSITION_BIT;
      }
      out.triangles.push_back(nt);
    }
  }
  return out;
}

}  // namespace tarnwick::builder::thin
