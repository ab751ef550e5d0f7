#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/group.h>
#include <tarnwick/builder/hierarchy.h>
#include <tarnwick/builder/partition.h>
#include <tarnwick/builder/simplify.h>
#include <tarnwick/builder/thin.h>

#include "parallel.h"

#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace tarnwick::builder::dag {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

Vec3 unit_normal(const Vec3& n) {
  const float inv = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (inv > 0.0f && std::isfinite(inv)) return {n[0] * inv, n[1] * inv, n[2] * inv};
  return {0.0f, 1.0f, 0.0f};
}

struct Key128 {
  std::uint64_t lo = 0, hi = 0;
  friend bool operator==(const Key128&, const Key128&) = default;
};

void check_options(const BuildOptions& o) {
  if (o.max_vertices > 256) fatal("max_vertices is at most 256 (8-bit local vertex indices)");
  if (o.max_vertices < 3) fatal("max_vertices allows at least one triangle");
  if (o.max_triangles > 255) fatal("max_triangles is at most 255 (8-bit triangle count of a cluster)");
  if (o.max_triangles < 1) fatal("max_triangles allows at least one triangle");
}

std::uint64_t distinct_corners(std::span<const BuildTriangle> triangles) {
  std::vector<std::uint64_t> keys;
  keys.reserve(triangles.size() * 3);
  for (const BuildTriangle& t : triangles)
    for (const Corner& c : t.corners) keys.push_back((std::uint64_t{c.position} << 32) | c.attribute);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

void emit_within_limit(std::vector<BuildTriangle> list, std::uint64_t max_vertices,
                       std::vector<std::vector<BuildTriangle>>& out) {
  if (distinct_corners(list) <= max_vertices) {
    out.push_back(std::move(list));
    return;
  }
  const std::size_t half = list.size() / 2;
  std::vector<BuildTriangle> second(list.begin() + static_cast<std::ptrdiff_t>(half), list.end());
  list.resize(half);
  emit_within_limit(std::move(list), max_vertices, out);
  emit_within_limit(std::move(second), max_vertices, out);
}

BuildCluster make_cluster(std::vector<BuildTriangle> triangles, const WeldedMesh& welded, std::uint32_t level,
                          float error, const std::optional<Sphere>& lod_sphere) {
  BuildCluster c;
  c.sphere = cluster_sphere(triangles, welded.positions);
  c.lod_sphere = lod_sphere ? *lod_sphere : c.sphere;
  c.triangles = std::move(triangles);
  c.level = level;
  c.error = error;
  return c;
}

}  // namespace

std::uint32_t grid_coordinate(float value, float origin, float step, std::uint32_t max) {
  const float rounded = std::round((value - origin) / step);
  return std::min(saturating_cast<std::uint32_t>(rounded), max);
}

namespace {

// The bounds of the source's positions and uvs, each kept at its first value
// among equals, as one pass in order would keep it.
struct SourceBounds {
  Vec3 lo{0, 0, 0}, hi{0, 0, 0};
  Vec2 uv_lo{0, 0}, uv_hi{0, 0};
  bool finite = true;
};

SourceBounds source_bounds(std::span<const SourceVertex> vertices) {
  SourceBounds seed;
  if (vertices.empty()) return seed;
  // Every piece starts from the first vertex: taking it twice changes no
  // bound, and so each piece's bounds join into those of the whole.
  seed.lo = seed.hi = vertices[0].position;
  seed.uv_lo = seed.uv_hi = vertices[0].uv;
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, vertices.size(), 4096), seed,
      [&](const tbb::blocked_range<std::size_t>& r, SourceBounds b) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          const SourceVertex& v = vertices[i];
          for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(v.position[k])) b.finite = false;
            b.lo[k] = std::min(b.lo[k], v.position[k]);
            b.hi[k] = std::max(b.hi[k], v.position[k]);
          }
          for (int k = 0; k < 2; ++k) {
            b.uv_lo[k] = std::min(b.uv_lo[k], v.uv[k]);
            b.uv_hi[k] = std::max(b.uv_hi[k], v.uv[k]);
          }
        }
        return b;
      },
      [](SourceBounds a, const SourceBounds& b) {
        // The left piece comes first: it wins ties.
        for (int k = 0; k < 3; ++k) {
          a.lo[k] = std::min(a.lo[k], b.lo[k]);
          a.hi[k] = std::max(a.hi[k], b.hi[k]);
        }
        for (int k = 0; k < 2; ++k) {
          a.uv_lo[k] = std::min(a.uv_lo[k], b.uv_lo[k]);
          a.uv_hi[k] = std::max(a.uv_hi[k], b.uv_hi[k]);
        }
        a.finite = a.finite && b.finite;
        return a;
      });
}

// Numbers equal keys in the order of their first use: id[i] for every key,
// and the index of each number's first use. Equal keys are found by sorting
// (key, index) records, so no shared table is written.
void number_by_first_use(std::span<const Key128> keys, std::vector<std::uint32_t>& id,
                         std::vector<std::uint32_t>& first_use) {
  const std::size_t n = keys.size();
  struct Record {
    Key128 key;
    std::uint32_t index;
  };
  std::vector<Record> records(n);
  detail::parallel_map(n, [&](std::size_t i) { records[i] = Record{keys[i], static_cast<std::uint32_t>(i)}; }, 4096);
  detail::parallel_sort(records, [](const Record& a, const Record& b) {
    if (a.key.hi != b.key.hi) return a.key.hi < b.key.hi;
    if (a.key.lo != b.key.lo) return a.key.lo < b.key.lo;
    return a.index < b.index;
  });
  // Each run of equal keys starts at its first use.
  std::vector<std::uint32_t> first(n);
  detail::parallel_map(
      n,
      [&](std::size_t j) {
        if (j > 0 && records[j].key == records[j - 1].key) return;
        for (std::size_t r = j; r < n && records[r].key == records[j].key; ++r) first[records[r].index] = records[j].index;
      },
      4096);
  std::vector<std::uint32_t> number;
  const auto count = detail::exclusive_sums<std::uint32_t>(n, [&](std::size_t i) { return first[i] == i; }, number);
  id.resize(n);
  first_use.resize(count);
  detail::parallel_map(
      n,
      [&](std::size_t i) {
        id[i] = number[first[i]];
        if (first[i] == i) first_use[number[i]] = static_cast<std::uint32_t>(i);
      },
      4096);
}

}  // namespace

WeldedMesh weld_mesh(const SourceMesh& mesh, std::optional<std::span<const std::uint64_t>> skin, float margin) {
  WeldedMesh w;
  const SourceBounds bounds = source_bounds(mesh.vertices);
  if (!bounds.finite) fatal("vertex positions are finite numbers");
  const Vec3 &lo = bounds.lo, &hi = bounds.hi;
  const float h = margin * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  float span = 0.0f;
  for (int k = 0; k < 3; ++k) {
    w.quant_origin[k] = lo[k] - h;
    span = std::max(span, hi[k] - lo[k] + 2 * h);
  }
  w.quant_step = std::max(span / 65535.0f, 1e-9f);
  w.uv_origin = bounds.uv_lo;
  for (int k = 0; k < 2; ++k) w.uv_step[k] = std::max((bounds.uv_hi[k] - bounds.uv_lo[k]) / 65535.0f, 1e-9f);

  const bool skinned = skin.has_value();
  if (skinned) {
    if (skin->size() < mesh.vertices.size()) fatal("one skin word per source vertex");
    w.skin.emplace();
  }
  // A position is its grid point (and skin word); an attribute its uv grid
  // point and normal code.
  const std::size_t vertex_count = mesh.vertices.size();
  std::vector<Key128> position_keys(vertex_count), attribute_keys(vertex_count);
  std::vector<Vec3> normals(vertex_count);
  detail::parallel_map(
      vertex_count,
      [&](std::size_t i) {
        const SourceVertex& v = mesh.vertices[i];
        std::uint32_t g[3];
        for (int k = 0; k < 3; ++k) g[k] = grid_coordinate(v.position[k], w.quant_origin[k], w.quant_step, 65535);
        const std::uint64_t word = skinned ? (*skin)[i] : 0;
        position_keys[i] = Key128{std::uint64_t{g[0]} | std::uint64_t{g[1]} << 16 | std::uint64_t{g[2]} << 32, word};
        normals[i] = unit_normal(v.normal);
        const std::uint16_t code = asset::scene::encode_normal(normals[i]);
        const std::uint32_t u = grid_coordinate(v.uv[0], w.uv_origin[0], w.uv_step[0], 0xFFFFFFFFu);
        const std::uint32_t vv = grid_coordinate(v.uv[1], w.uv_origin[1], w.uv_step[1], 0xFFFFFFFFu);
        attribute_keys[i] = Key128{std::uint64_t{u} | std::uint64_t{vv} << 32, code};
      },
      1024);
  std::vector<std::uint32_t> position_of, attribute_of, first_position, first_attribute;
  number_by_first_use(position_keys, position_of, first_position);
  number_by_first_use(attribute_keys, attribute_of, first_attribute);

  w.positions.resize(first_position.size());
  if (skinned) w.skin->resize(first_position.size());
  detail::parallel_map(
      first_position.size(),
      [&](std::size_t p) {
        const std::uint32_t i = first_position[p];
        const SourceVertex& v = mesh.vertices[i];
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t g = grid_coordinate(v.position[k], w.quant_origin[k], w.quant_step, 65535);
          w.positions[p][k] = w.quant_origin[k] + static_cast<float>(g) * w.quant_step;
        }
        if (skinned) (*w.skin)[p] = (*skin)[i];
      },
      1024);
  w.attributes.resize(first_attribute.size());
  detail::parallel_map(
      first_attribute.size(),
      [&](std::size_t a) {
        const std::uint32_t i = first_attribute[a];
        w.attributes[a] = VertexAttributes{mesh.vertices[i].uv, normals[i]};
      },
      4096);

  // Triangles, without those that weld two corners into one.
  const std::size_t triangle_count = mesh.indices.size() / 3;
  std::vector<BuildTriangle> all(triangle_count);
  std::vector<std::uint8_t> keep(triangle_count, 0);
  std::atomic<bool> beyond{false};
  detail::parallel_map(
      triangle_count,
      [&](std::size_t t) {
        BuildTriangle tri;
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t index = mesh.indices[t * 3 + k];
          if (index >= vertex_count) {
            beyond.store(true, std::memory_order_relaxed);
            return;
          }
          tri.corners[k] = Corner{position_of[index], attribute_of[index]};
        }
        const auto& c = tri.corners;
        if (c[0].position == c[1].position || c[1].position == c[2].position || c[0].position == c[2].position)
          return;
        all[t] = tri;
        keep[t] = 1;
      },
      4096);
  if (beyond) fatal("every index is below the number of vertices");
  w.triangles = detail::parallel_filter(all, [&](std::size_t t) { return keep[t] != 0; });
  return w;
}

std::vector<std::vector<BuildTriangle>> partition_into_clusters(std::span<const BuildTriangle> triangles,
                                                                std::span<const Vec3> positions,
                                                                const BuildOptions& options) {
  std::vector<partition::Triangle> plain(triangles.size());
  detail::parallel_map(
      triangles.size(),
      [&](std::size_t t) {
        for (int k = 0; k < 3; ++k) plain[t][k] = triangles[t].corners[k].position;
      },
      4096);
  const auto clusters =
      partition::partition_clusters(plain, positions, options.max_triangles, options.max_vertices);
  std::vector<std::vector<std::vector<BuildTriangle>>> pieces(clusters.size());
  detail::parallel_map(
      clusters.size(),
      [&](std::size_t c) {
        std::vector<BuildTriangle> list;
        list.reserve(clusters[c].size());
        for (std::uint32_t t : clusters[c]) list.push_back(triangles[t]);
        emit_within_limit(std::move(list), options.max_vertices, pieces[c]);
      },
      16);
  std::vector<std::vector<BuildTriangle>> out;
  out.reserve(clusters.size());
  for (auto& cluster : pieces)
    for (auto& piece : cluster) out.push_back(std::move(piece));
  return out;
}

GroupOutcome process_cluster_group(const JobContext& ctx, std::span<const std::uint32_t> group) {
  const WeldedMesh& welded = *ctx.welded;
  const BuildOptions& options = *ctx.options;
  GroupOutcome out;
  std::vector<BuildTriangle> triangles;
  for (std::uint32_t i : group) {
    if (i >= ctx.level.size() || ctx.level[i] >= ctx.clusters.size()) fatal("group member beyond the level");
    const std::uint32_t id = ctx.level[i];
    out.members.push_back(id);
    const auto& own = ctx.clusters[id].triangles;
    triangles.insert(triangles.end(), own.begin(), own.end());
  }
  const std::size_t n = triangles.size();

  thin::PartSplit split = thin::find_free_parts(triangles, ctx.shared);
  thin::keep_narrow_parts(triangles, split, welded.positions);
  const bool had_parts = !split.parts.empty();
  float j = 0.0f;
  std::vector<BuildTriangle> rest;
  thin::ThinnedParts thinned;
  if (had_parts) {
    std::uint64_t part_triangles = 0;
    for (const auto& part : split.parts) part_triangles += part.size();
    const std::uint64_t budget = std::max<std::uint64_t>(
        saturating_cast<std::uint64_t>(static_cast<float>(part_triangles) * options.target_ratio), 1);
    thinned = thin::thin_parts(triangles, split.parts, welded.positions, welded.attributes, budget);
    j = thinned.max_move;
    rest.reserve(split.rest.size());
    for (std::uint32_t t : split.rest) rest.push_back(triangles[t]);
  } else {
    rest = triangles;
  }

  const simplify::SkinInput skin{welded.skin ? &*welded.skin : nullptr,
                                 welded.skin ? welded.quant_step * 65535.0f * 0.025f : 0.0f};
  const std::uint64_t r = rest.size();
  auto target = [&](float share) {
    return std::max<std::uint64_t>(saturating_cast<std::uint64_t>(static_cast<float>(r) * share), 1);
  };
  std::vector<BuildTriangle> simplified;
  float k = 0.0f;
  if (had_parts && r > 0) {
    const std::uint64_t targets[3] = {target(0.9f), target(0.75f), target(options.target_ratio)};
    auto results = simplify::simplify_to_targets(rest, welded.positions, welded.attributes, skin, targets, ctx.shared);
    const float bound = std::isnan(j) ? welded.quant_step : std::max(welded.quant_step, j);
    bool taken = false;
    for (int i = 2; i >= 0 && !taken; --i)
      if (results[i].error <= bound) {
        simplified = std::move(results[i].triangles);
        k = results[i].error;
        taken = true;
      }
    if (!taken) simplified = std::move(rest);
  } else if (!had_parts) {
    auto result =
        simplify::simplify_to_target(rest, welded.positions, welded.attributes, skin, target(options.target_ratio), ctx.shared);
    simplified = std::move(result.triangles);
    k = result.error;
  }

  std::vector<BuildTriangle> result = std::move(thinned.triangles);
  result.insert(result.end(), simplified.begin(), simplified.end());
  if (result.empty()) return GroupOutcome{};
  if (static_cast<float>(result.size()) > static_cast<float>(n) * options.max_kept_ratio) return GroupOutcome{};

  out.accepted = true;
  out.triangles = std::move(result);
  out.added_positions = std::move(thinned.positions);
  out.added_sources = std::move(thinned.sources);
  out.lod_sphere = ctx.clusters[out.members[0]].lod_sphere;
  float s = 0.0f;
  for (std::size_t i = 0; i < out.members.size(); ++i) {
    const BuildCluster& c = ctx.clusters[out.members[i]];
    if (i > 0) out.lod_sphere = merge_two(out.lod_sphere, c.lod_sphere);
    if (c.error > s) s = c.error;  // a NaN member error is passed over
  }
  const float jk = std::isnan(k) ? j : std::max(j, k);
  out.error = 0.5f * welded.quant_step + jk + s;
  return out;
}

asset::PackedVertex pack_vertex(const Corner& corner, const WeldedMesh& w) {
  if (corner.position >= w.positions.size() || corner.attribute >= w.attributes.size())
    fatal("corner beyond the welded mesh");
  const Vec3& p = w.positions[corner.position];
  const VertexAttributes& a = w.attributes[corner.attribute];
  std::uint16_t g[3];
  for (int k = 0; k < 3; ++k)
    g[k] = static_cast<std::uint16_t>(grid_coordinate(p[k], w.quant_origin[k], w.quant_step, 65535));
  const auto u = static_cast<std::uint16_t>(grid_coordinate(a.uv[0], w.uv_origin[0], w.uv_step[0], 65535));
  const auto v = static_cast<std::uint16_t>(grid_coordinate(a.uv[1], w.uv_origin[1], w.uv_step[1], 65535));
  return asset::PackedVertex::make(g[0], g[1], g[2], asset::scene::encode_normal(unit_normal(a.normal)), u, v);
}

namespace {

asset::BoneList bone_list(std::span<const std::uint64_t> words) {
  std::vector<std::uint8_t> bones;
  for (std::uint64_t w : words)
    for (int i = 0; i < 4; ++i)
      if (((w >> (8 * (i + 4))) & 0xFF) != 0) bones.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  std::sort(bones.begin(), bones.end());
  bones.erase(std::unique(bones.begin(), bones.end()), bones.end());
  std::uint8_t bytes[16] = {};
  if (bones.size() > 16) {
    bytes[0] = 255;
  } else if (!bones.empty()) {
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = i < bones.size() ? bones[i] : bones.back();
  }
  asset::BoneList list;
  std::memcpy(list.words.data(), bytes, 16);
  return list;
}

std::uint32_t density_code(std::span<const BuildTriangle> triangles, const WeldedMesh& w) {
  double u_sum = 0, p_sum = 0;
  for (const BuildTriangle& t : triangles) {
    const Vec2& a = w.attributes[t.corners[0].attribute].uv;
    const Vec2& b = w.attributes[t.corners[1].attribute].uv;
    const Vec2& c = w.attributes[t.corners[2].attribute].uv;
    const double e1u = double(b[0]) - a[0], e1v = double(b[1]) - a[1];
    const double e2u = double(c[0]) - a[0], e2v = double(c[1]) - a[1];
    u_sum += std::abs(e1u * e2v - e1v * e2u);
    const Vec3& p0 = w.positions[t.corners[0].position];
    const Vec3& p1 = w.positions[t.corners[1].position];
    const Vec3& p2 = w.positions[t.corners[2].position];
    const double x1 = double(p1[0]) - p0[0], y1 = double(p1[1]) - p0[1], z1 = double(p1[2]) - p0[2];
    const double x2 = double(p2[0]) - p0[0], y2 = double(p2[1]) - p0[1], z2 = double(p2[2]) - p0[2];
    const double cx = y1 * z2 - z1 * y2, cy = z1 * x2 - x1 * z2, cz = x1 * y2 - y1 * x2;
    p_sum += std::sqrt(cx * cx + cy * cy + cz * cz);
  }
  const double y = std::sqrt(u_sum / std::max(p_sum, 1e-12));
  if (!(y > 0) || !std::isfinite(y)) return 0;
  const double code = std::round((std::log2(y) + 16.0) * 8.0);
  return saturating_cast<std::uint32_t>(std::clamp(code, 1.0, 255.0));
}

// One cluster as written: its vertices (then its skin words' units), its
// triangles in local numbers, its bone list and its record, whose offsets
// are set when the clusters are laid out one after another.
struct WrittenCluster {
  std::vector<asset::PackedVertex> vertices;
  std::vector<std::uint32_t> triangles;
  asset::BoneList bones;
  asset::Cluster record;
};

WrittenCluster write_cluster(const BuildCluster& c, const WeldedMesh& w, float scale) {
  WrittenCluster out;
  std::vector<std::pair<Corner, std::uint32_t>> local;
  std::vector<std::uint64_t> skin_words;
  out.triangles.reserve(c.triangles.size());
  for (const BuildTriangle& t : c.triangles) {
    std::uint32_t idx[3];
    for (int k = 0; k < 3; ++k) {
      const Corner& corner = t.corners[k];
      auto found = std::find_if(local.begin(), local.end(), [&](const auto& e) { return e.first == corner; });
      if (found != local.end()) {
        idx[k] = found->second;
        continue;
      }
      out.vertices.push_back(pack_vertex(corner, w));
      if (w.skin) skin_words.push_back((*w.skin)[corner.position]);
      const auto index = static_cast<std::uint32_t>(out.vertices.size() - 1);
      if (index > 255) fatal("cluster exceeds 8-bit vertex indexing");
      local.emplace_back(corner, index);
      idx[k] = index;
    }
    out.triangles.push_back(idx[0] | idx[1] << 8 | idx[2] << 16);
  }
  if (w.skin) {
    const std::size_t entries = (2 * skin_words.size() + 2) / 3;
    std::vector<std::uint8_t> bytes(entries * 12, 0);
    if (!skin_words.empty()) std::memcpy(bytes.data(), skin_words.data(), skin_words.size() * 8);
    for (std::size_t e = 0; e < entries; ++e) {
      asset::PackedVertex unit;
      std::memcpy(&unit, bytes.data() + e * 12, 12);
      out.vertices.push_back(unit);
    }
    out.bones = bone_list(skin_words);
  }
  asset::Cluster& r = out.record;
  r.center = {c.sphere[0], c.sphere[1], c.sphere[2]};
  r.radius = c.sphere[3];
  r.lod_center = {c.lod_sphere[0], c.lod_sphere[1], c.lod_sphere[2]};
  r.lod_radius = c.lod_sphere[3];
  r.lod_error = c.error * scale;
  r.counts = static_cast<std::uint32_t>(local.size()) | static_cast<std::uint32_t>(c.triangles.size()) << 8 |
             density_code(c.triangles, w) << 24;
  return out;
}

// The clusters in their output order, written on the pool and laid out one
// after another.
void write_clusters(std::span<const BuildCluster> clusters, std::span<const std::uint32_t> order, const WeldedMesh& w,
                    float scale, ClusterDag& dag) {
  std::vector<WrittenCluster> written(order.size());
  detail::parallel_map(order.size(), [&](std::size_t j) { written[j] = write_cluster(clusters[order[j]], w, scale); },
                       16);
  std::vector<std::uint32_t> vertex_at, triangle_at;
  const auto vertex_count = detail::exclusive_sums<std::uint32_t>(
      written.size(), [&](std::size_t j) { return written[j].vertices.size(); }, vertex_at);
  const auto triangle_count = detail::exclusive_sums<std::uint32_t>(
      written.size(), [&](std::size_t j) { return written[j].triangles.size(); }, triangle_at);
  dag.vertices.resize(vertex_count);
  dag.triangles.resize(triangle_count);
  dag.clusters.resize(written.size());
  if (w.skin) dag.bone_lists.resize(written.size());
  detail::parallel_map(
      written.size(),
      [&](std::size_t j) {
        WrittenCluster& c = written[j];
        std::copy(c.vertices.begin(), c.vertices.end(), dag.vertices.begin() + vertex_at[j]);
        std::copy(c.triangles.begin(), c.triangles.end(), dag.triangles.begin() + triangle_at[j]);
        c.record.vertex_offset = vertex_at[j];
        c.record.triangle_offset = triangle_at[j];
        dag.clusters[j] = c.record;
        if (w.skin) dag.bone_lists[j] = c.bones;
      },
      64);
}

}  // namespace

ClusterDag write_cluster_dag(const BuildState& state) {
  const WeldedMesh& w = *state.welded;
  const float scale = state.skinned ? 1.25f : 1.0f;
  std::vector<ClusterGroup> sets(state.groups.begin(), state.groups.end());
  for (ClusterGroup& g : sets) g.error *= scale;
  std::vector<std::uint32_t> roots;
  for (std::size_t id = 0; id < state.clusters.size(); ++id)
    if (!state.clusters[id].grouped) roots.push_back(static_cast<std::uint32_t>(id));
  for (std::size_t i = 0; i < roots.size(); i += 16) {
    ClusterGroup g;
    g.members.assign(roots.begin() + static_cast<std::ptrdiff_t>(i),
                     roots.begin() + static_cast<std::ptrdiff_t>(std::min(i + 16, roots.size())));
    g.lod_sphere = state.clusters[g.members[0]].lod_sphere;
    for (std::size_t m = 1; m < g.members.size(); ++m)
      g.lod_sphere = merge_two(g.lod_sphere, state.clusters[g.members[m]].lod_sphere);
    g.error = ROOT_SET_ERROR;
    g.level = ROOT_SET_LEVEL;
    sets.push_back(std::move(g));
  }

  ClusterDag dag;
  std::vector<std::uint32_t> output_index(state.clusters.size(), NONE);
  std::vector<std::uint32_t> order;
  order.reserve(state.clusters.size());
  std::vector<SiblingSet> siblings;
  siblings.reserve(sets.size());
  for (const ClusterGroup& g : sets) {
    SiblingSet s;
    s.first = static_cast<std::uint32_t>(order.size());
    for (std::uint32_t id : g.members) {
      if (id >= state.clusters.size()) fatal("sibling set member beyond the clusters");
      if (output_index[id] != NONE) fatal("every cluster is written exactly once");
      output_index[id] = static_cast<std::uint32_t>(order.size());
      order.push_back(id);
    }
    s.sphere = state.clusters[g.members[0]].sphere;
    for (std::size_t m = 1; m < g.members.size(); ++m) s.sphere = merge_two(s.sphere, state.clusters[g.members[m]].sphere);
    s.lod_sphere = g.lod_sphere;
    s.parent_error = g.error;
    s.level = state.clusters[g.members[0]].level;
    s.count = static_cast<std::uint32_t>(g.members.size());
    siblings.push_back(s);
  }
  write_clusters(state.clusters, order, w, scale, dag);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SiblingLinks links;
    links.first = siblings[i].first;
    links.count = siblings[i].count;
    links.first_parent = static_cast<std::uint32_t>(dag.parents.size());
    for (std::uint32_t id = sets[i].first_parent; id < sets[i].end_parent; ++id) {
      if (id >= output_index.size() || output_index[id] == NONE) fatal("every parent cluster is written");
      dag.parents.push_back(output_index[id]);
    }
    links.parent_count = static_cast<std::uint32_t>(dag.parents.size()) - links.first_parent;
    links.level = sets[i].level;
    dag.sibling_links.push_back(links);
  }
  dag.bounds = siblings[0].sphere;
  for (std::size_t i = 1; i < siblings.size(); ++i) dag.bounds = merge_two(dag.bounds, siblings[i].sphere);
  hierarchy::Hierarchy h = hierarchy::build_cluster_hierarchy(std::move(siblings));
  dag.nodes = std::move(h.nodes);
  dag.root_node = h.root;
  dag.depth = h.depth;
  dag.uv_origin = w.uv_origin;
  dag.uv_step = w.uv_step;
  dag.quant_origin = w.quant_origin;
  dag.quant_step = w.quant_step;
  return dag;
}

ClusterDag build_cluster_dag(const SourceMesh& mesh, std::optional<std::span<const std::uint64_t>> skin,
                             const BuildOptions& options) {
  check_options(options);
  WeldedMesh welded = weld_mesh(mesh, skin, 0.0f);
  if (thin::has_parts(welded.triangles, welded.positions.size())) welded = weld_mesh(mesh, skin, 0.25f);
  const bool skinned = welded.skin.has_value();
  auto first_lists = partition_into_clusters(welded.triangles, welded.positions, options);
  std::vector<BuildCluster> clusters(first_lists.size());
  detail::parallel_map(
      clusters.size(),
      [&](std::size_t i) { clusters[i] = make_cluster(std::move(first_lists[i]), welded, 0, 0.0f, std::nullopt); }, 16);
  std::vector<std::uint32_t> level(clusters.size());
  for (std::size_t i = 0; i < level.size(); ++i) level[i] = static_cast<std::uint32_t>(i);
  std::vector<ClusterGroup> accepted;
  std::uint32_t pass = 0;

  while (level.size() >= 2 && !options.single_level) {
    std::vector<std::vector<group::Triangle>> plain(level.size());
    std::vector<Sphere> spheres(level.size());
    detail::parallel_map(
        level.size(),
        [&](std::size_t i) {
          const BuildCluster& c = clusters[level[i]];
          plain[i].reserve(c.triangles.size());
          for (const BuildTriangle& t : c.triangles)
            plain[i].push_back({t.corners[0].position, t.corners[1].position, t.corners[2].position});
          spheres[i] = c.sphere;
        },
        16);
    const auto groups = group::group_clusters(plain, spheres, skinned ? 18 : 24);

    // Positions used by clusters of two or more groups stay in place.
    // A position's owner is the lowest group that uses it; it is shared
    // when any other group uses it too.
    std::vector<std::uint8_t> shared(welded.positions.size(), 0);
    std::vector<std::atomic<std::uint32_t>> owner(welded.positions.size());
    detail::parallel_map(owner.size(), [&](std::size_t p) { owner[p].store(NONE, std::memory_order_relaxed); }, 4096);
    auto each_corner = [&](auto&& f) {
      detail::parallel_map(groups.size(), [&](std::size_t g) {
        for (std::uint32_t i : groups[g])
          for (const BuildTriangle& t : clusters[level[i]].triangles)
            for (const Corner& c : t.corners) f(static_cast<std::uint32_t>(g), c.position);
      });
    };
    each_corner([&](std::uint32_t g, std::uint32_t p) {
      std::uint32_t seen = owner[p].load(std::memory_order_relaxed);
      while (g < seen && !owner[p].compare_exchange_weak(seen, g, std::memory_order_relaxed)) {
      }
    });
    each_corner([&](std::uint32_t g, std::uint32_t p) {
      if (owner[p].load(std::memory_order_relaxed) != g) std::atomic_ref<std::uint8_t>(shared[p]).store(1, std::memory_order_relaxed);
    });

    JobContext ctx{level, clusters, &options, shared, &welded};
    std::vector<GroupOutcome> outcomes(groups.size());
    // A group's cost follows its triangles.
    std::vector<std::uint64_t> group_triangles(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (std::uint32_t i : groups[g])
        if (i < level.size() && level[i] < clusters.size()) group_triangles[g] += clusters[level[i]].triangles.size();
    detail::parallel_map_heaviest_first(
        groups.size(), [&](std::size_t g) { return group_triangles[g]; },
        [&](std::size_t g) { outcomes[g] = process_cluster_group(ctx, groups[g]); });

    for (GroupOutcome& o : outcomes) {
      if (!o.accepted) continue;
      const auto base = static_cast<std::uint32_t>(welded.positions.size());
      for (std::size_t k = 0; k < o.added_positions.size(); ++k) {
        Vec3 snapped;
        for (int a = 0; a < 3; ++a) {
          const std::uint32_t g = grid_coordinate(o.added_positions[k][a], welded.quant_origin[a], welded.quant_step, 65535);
          snapped[a] = welded.quant_origin[a] + static_cast<float>(g) * welded.quant_step;
        }
        welded.positions.push_back(snapped);
        if (skinned) welded.skin->push_back((*welded.skin)[o.added_sources[k]]);
      }
      for (BuildTriangle& t : o.triangles)
        for (Corner& c : t.corners)
          if (c.position & NEW_POSITION_BIT) c.position = base + (c.position & ~NEW_POSITION_BIT);
    }

    std::vector<std::vector<std::vector<BuildTriangle>>> cut(groups.size());
    detail::parallel_map_heaviest_first(
        groups.size(), [&](std::size_t g) { return outcomes[g].triangles.size(); },
        [&](std::size_t g) {
          if (outcomes[g].accepted) cut[g] = partition_into_clusters(outcomes[g].triangles, welded.positions, options);
        });

    ++pass;
    std::vector<std::uint32_t> next;
    bool any = false;
    // The new clusters' numbers first, then the clusters made on the pool.
    const auto before = static_cast<std::uint32_t>(clusters.size());
    std::uint32_t made = 0;
    std::vector<std::uint32_t> first_new(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      GroupOutcome& o = outcomes[g];
      if (!o.accepted) {
        for (std::uint32_t i : groups[g]) next.push_back(level[i]);
        continue;
      }
      any = true;
      for (std::uint32_t id : o.members) clusters[id].grouped = 1;
      first_new[g] = before + made;
      made += static_cast<std::uint32_t>(cut[g].size());
      ClusterGroup cg;
      cg.members = o.members;
      cg.lod_sphere = o.lod_sphere;
      cg.first_parent = first_new[g];
      cg.end_parent = cg.first_parent + static_cast<std::uint32_t>(cut[g].size());
      cg.error = o.error;
      cg.level = pass;
      accepted.push_back(std::move(cg));
      for (std::size_t k = 0; k < cut[g].size(); ++k) next.push_back(first_new[g] + static_cast<std::uint32_t>(k));
    }
    clusters.resize(before + made);
    detail::parallel_map(groups.size(), [&](std::size_t g) {
      const GroupOutcome& o = outcomes[g];
      if (!o.accepted) return;
      for (std::size_t k = 0; k < cut[g].size(); ++k)
        clusters[first_new[g] + k] = make_cluster(std::move(cut[g][k]), welded, pass, o.error, o.lod_sphere);
    });
    if (!any) next.clear();
    level = std::move(next);
  }

  if (clusters.empty()) {
    ClusterDag dag;
    dag.uv_origin = welded.uv_origin;
    dag.uv_step = welded.uv_step;
    dag.quant_origin = welded.quant_origin;
    dag.quant_step = welded.quant_step;
    dag.source_triangles = welded.triangles.size();
    return dag;
  }
  ClusterDag dag = write_cluster_dag(BuildState{&welded, clusters, accepted, skinned});
  dag.source_triangles = welded.triangles.size();
  return dag;
}

}  // namespace tarnwick::builder::dag
