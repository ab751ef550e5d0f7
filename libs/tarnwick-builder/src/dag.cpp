#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/group.h>
#include <tarnwick/builder/hierarchy.h>
#include <tarnwick/builder/partition.h>
#include <tarnwick/builder/simplify.h>
#include <tarnwick/builder/thin.h>

#include "flat_map.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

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
struct Key128Hash {
  std::size_t operator()(const Key128& k) const { return detail::mix64(k.lo ^ detail::mix64(k.hi)); }
};

// Runs f(i) for i in 0..n on the data-parallel pool; results land by index.
template <class F>
void parallel_map(std::size_t n, const F& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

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

WeldedMesh weld_mesh(const SourceMesh& mesh, std::optional<std::span<const std::uint64_t>> skin, float margin) {
  WeldedMesh w;
  Vec3 lo{0, 0, 0}, hi{0, 0, 0};
  Vec2 uv_lo{0, 0}, uv_hi{0, 0};
  if (!mesh.vertices.empty()) {
    lo = hi = mesh.vertices[0].position;
    uv_lo = uv_hi = mesh.vertices[0].uv;
  }
  for (const SourceVertex& v : mesh.vertices) {
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(v.position[k])) fatal("vertex positions are finite numbers");
      lo[k] = std::min(lo[k], v.position[k]);
      hi[k] = std::max(hi[k], v.position[k]);
    }
    for (int k = 0; k < 2; ++k) {
      uv_lo[k] = std::min(uv_lo[k], v.uv[k]);
      uv_hi[k] = std::max(uv_hi[k], v.uv[k]);
    }
  }
  const float h = margin * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  float span = 0.0f;
  for (int k = 0; k < 3; ++k) {
    w.quant_origin[k] = lo[k] - h;
    span = std::max(span, hi[k] - lo[k] + 2 * h);
  }
  w.quant_step = std::max(span / 65535.0f, 1e-9f);
  w.uv_origin = uv_lo;
  for (int k = 0; k < 2; ++k) w.uv_step[k] = std::max((uv_hi[k] - uv_lo[k]) / 65535.0f, 1e-9f);

  const bool skinned = skin.has_value();
  if (skinned) {
    if (skin->size() < mesh.vertices.size()) fatal("one skin word per source vertex");
    w.skin.emplace();
  }
  std::unordered_map<Key128, std::uint32_t, Key128Hash> position_ids, attribute_ids;
  position_ids.reserve(mesh.vertices.size());
  attribute_ids.reserve(mesh.vertices.size());
  std::vector<Corner> corner_of(mesh.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const SourceVertex& v = mesh.vertices[i];
    std::uint32_t g[3];
    for (int k = 0; k < 3; ++k) g[k] = grid_coordinate(v.position[k], w.quant_origin[k], w.quant_step, 65535);
    const std::uint64_t word = skinned ? (*skin)[i] : 0;
    const Key128 pkey{std::uint64_t{g[0]} | std::uint64_t{g[1]} << 16 | std::uint64_t{g[2]} << 32, word};
    auto [pit, pnew] = position_ids.try_emplace(pkey, static_cast<std::uint32_t>(w.positions.size()));
    if (pnew) {
      Vec3 snapped;
      for (int k = 0; k < 3; ++k) snapped[k] = w.quant_origin[k] + static_cast<float>(g[k]) * w.quant_step;
      w.positions.push_back(snapped);
      if (skinned) w.skin->push_back(word);
    }
    const Vec3 normal = unit_normal(v.normal);
    const std::uint16_t code = asset::scene::encode_normal(normal);
    const std::uint32_t u = grid_coordinate(v.uv[0], w.uv_origin[0], w.uv_step[0], 0xFFFFFFFFu);
    const std::uint32_t vv = grid_coordinate(v.uv[1], w.uv_origin[1], w.uv_step[1], 0xFFFFFFFFu);
    const Key128 akey{std::uint64_t{u} | std::uint64_t{vv} << 32, code};
    auto [ait, anew] = attribute_ids.try_emplace(akey, static_cast<std::uint32_t>(w.attributes.size()));
    if (anew) w.attributes.push_back(VertexAttributes{v.uv, normal});
    corner_of[i] = Corner{pit->second, ait->second};
  }
  const std::size_t triangle_count = mesh.indices.size() / 3;
  w.triangles.reserve(triangle_count);
  for (std::size_t t = 0; t < triangle_count; ++t) {
    BuildTriangle tri;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t index = mesh.indices[t * 3 + k];
      if (index >= mesh.vertices.size()) fatal("every index is below the number of vertices");
      tri.corners[k] = corner_of[index];
    }
    const auto& c = tri.corners;
    if (c[0].position == c[1].position || c[1].position == c[2].position || c[0].position == c[2].position)
      continue;
    w.triangles.push_back(tri);
  }
  return w;
}

std::vector<std::vector<BuildTriangle>> partition_into_clusters(std::span<const BuildTriangle> triangles,
                                                                std::span<const Vec3> positions,
                                                                const BuildOptions& options) {
  std::vector<partition::Triangle> plain(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) plain[t][k] = triangles[t].corners[k].position;
  const auto clusters =
      partition::partition_clusters(plain, positions, options.max_triangles, options.max_vertices);
  std::vector<std::vector<BuildTriangle>> out;
  out.reserve(clusters.size());
  for (const auto& cluster : clusters) {
    std::vector<BuildTriangle> list;
    list.reserve(cluster.size());
    for (std::uint32_t t : cluster) list.push_back(triangles[t]);
    emit_within_limit(std::move(list), options.max_vertices, out);
  }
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

void write_cluster(const BuildCluster& c, const WeldedMesh& w, float scale, ClusterDag& dag) {
  const auto vertex_offset = static_cast<std::uint32_t>(dag.vertices.size());
  const auto triangle_offset = static_cast<std::uint32_t>(dag.triangles.size());
  std::vector<std::pair<Corner, std::uint32_t>> local;
  std::vector<std::uint64_t> skin_words;
  for (const BuildTriangle& t : c.triangles) {
    std::uint32_t idx[3];
    for (int k = 0; k < 3; ++k) {
      const Corner& corner = t.corners[k];
      auto found = std::find_if(local.begin(), local.end(), [&](const auto& e) { return e.first == corner; });
      if (found != local.end()) {
        idx[k] = found->second;
        continue;
      }
      dag.vertices.push_back(pack_vertex(corner, w));
      if (w.skin) skin_words.push_back((*w.skin)[corner.position]);
      const auto index = static_cast<std::uint32_t>(dag.vertices.size() - 1 - vertex_offset);
      if (index > 255) fatal("cluster exceeds 8-bit vertex indexing");
      local.emplace_back(corner, index);
      idx[k] = index;
    }
    dag.triangles.push_back(idx[0] | idx[1] << 8 | idx[2] << 16);
  }
  if (w.skin) {
    const std::size_t entries = (2 * skin_words.size() + 2) / 3;
    std::vector<std::uint8_t> bytes(entries * 12, 0);
    if (!skin_words.empty()) std::memcpy(bytes.data(), skin_words.data(), skin_words.size() * 8);
    for (std::size_t e = 0; e < entries; ++e) {
      asset::PackedVertex unit;
      std::memcpy(&unit, bytes.data() + e * 12, 12);
      dag.vertices.push_back(unit);
    }
    dag.bone_lists.push_back(bone_list(skin_words));
  }
  asset::Cluster out;
  out.center = {c.sphere[0], c.sphere[1], c.sphere[2]};
  out.radius = c.sphere[3];
  out.lod_center = {c.lod_sphere[0], c.lod_sphere[1], c.lod_sphere[2]};
  out.lod_radius = c.lod_sphere[3];
  out.lod_error = c.error * scale;
  out.vertex_offset = vertex_offset;
  out.triangle_offset = triangle_offset;
  out.counts = static_cast<std::uint32_t>(local.size()) | static_cast<std::uint32_t>(c.triangles.size()) << 8 |
               density_code(c.triangles, w) << 24;
  dag.clusters.push_back(out);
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
  std::vector<SiblingSet> siblings;
  siblings.reserve(sets.size());
  for (const ClusterGroup& g : sets) {
    SiblingSet s;
    s.first = static_cast<std::uint32_t>(dag.clusters.size());
    for (std::uint32_t id : g.members) {
      if (id >= state.clusters.size()) fatal("sibling set member beyond the clusters");
      if (output_index[id] != NONE) fatal("every cluster is written exactly once");
      output_index[id] = static_cast<std::uint32_t>(dag.clusters.size());
      write_cluster(state.clusters[id], w, scale, dag);
    }
    s.sphere = state.clusters[g.members[0]].sphere;
    for (std::size_t m = 1; m < g.members.size(); ++m) s.sphere = merge_two(s.sphere, state.clusters[g.members[m]].sphere);
    s.lod_sphere = g.lod_sphere;
    s.parent_error = g.error;
    s.level = state.clusters[g.members[0]].level;
    s.count = static_cast<std::uint32_t>(g.members.size());
    siblings.push_back(s);
  }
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
  if (!thin::find_parts(welded.triangles).parts.empty()) welded = weld_mesh(mesh, skin, 0.25f);
  const bool skinned = welded.skin.has_value();

  std::vector<BuildCluster> clusters;
  for (auto& list : partition_into_clusters(welded.triangles, welded.positions, options))
    clusters.push_back(make_cluster(std::move(list), welded, 0, 0.0f, std::nullopt));
  std::vector<std::uint32_t> level(clusters.size());
  for (std::size_t i = 0; i < level.size(); ++i) level[i] = static_cast<std::uint32_t>(i);
  std::vector<ClusterGroup> accepted;
  std::uint32_t pass = 0;

  while (level.size() >= 2 && !options.single_level) {
    std::vector<std::vector<group::Triangle>> plain(level.size());
    std::vector<Sphere> spheres(level.size());
    for (std::size_t i = 0; i < level.size(); ++i) {
      const BuildCluster& c = clusters[level[i]];
      plain[i].reserve(c.triangles.size());
      for (const BuildTriangle& t : c.triangles)
        plain[i].push_back({t.corners[0].position, t.corners[1].position, t.corners[2].position});
      spheres[i] = c.sphere;
    }
    const auto groups = group::group_clusters(plain, spheres, skinned ? 18 : 24);

    // Positions used by clusters of two or more groups stay in place.
    std::vector<std::uint8_t> shared(welded.positions.size(), 0);
    std::vector<std::uint32_t> owner(welded.positions.size(), NONE);
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (std::uint32_t i : groups[g])
        for (const BuildTriangle& t : clusters[level[i]].triangles)
          for (const Corner& c : t.corners) {
            if (owner[c.position] == NONE)
              owner[c.position] = static_cast<std::uint32_t>(g);
            else if (owner[c.position] != g)
              shared[c.position] = 1;
          }

    JobContext ctx{level, clusters, &options, shared, &welded};
    std::vector<GroupOutcome> outcomes(groups.size());
    parallel_map(groups.size(), [&](std::size_t g) { outcomes[g] = process_cluster_group(ctx, groups[g]); });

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
    parallel_map(groups.size(), [&](std::size_t g) {
      if (outcomes[g].accepted) cut[g] = partition_into_clusters(outcomes[g].triangles, welded.positions, options);
    });

    ++pass;
    std::vector<std::uint32_t> next;
    bool any = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      GroupOutcome& o = outcomes[g];
      if (!o.accepted) {
        for (std::uint32_t i : groups[g]) next.push_back(level[i]);
        continue;
      }
      any = true;
      for (std::uint32_t id : o.members) clusters[id].grouped = 1;
      ClusterGroup cg;
      cg.members = o.members;
      cg.lod_sphere = o.lod_sphere;
      cg.first_parent = static_cast<std::uint32_t>(clusters.size());
      cg.end_parent = cg.first_parent + static_cast<std::uint32_t>(cut[g].size());
      cg.error = o.error;
      cg.level = pass;
      accepted.push_back(std::move(cg));
      for (auto& list : cut[g]) {
        next.push_back(static_cast<std::uint32_t>(clusters.size()));
        clusters.push_back(make_cluster(std::move(list), welded, pass, o.error, o.lod_sphere));
      }
    }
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
