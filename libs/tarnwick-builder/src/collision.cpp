#include <tarnwick/base/fatal.h>
#include <tarnwick/builder/collision.h>
#include <tarnwick/builder/paging.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>

namespace tarnwick::builder::collision {

namespace {

struct KindInfo {
  bool triangles;
  float error;
};

constexpr KindInfo KINDS[3] = {{true, 0.05f}, {true, 0.1f}, {false, 0.05f}};

float instance_scale(const asset::Instance& instance) {
  float s = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float* col = &instance.transform[static_cast<std::size_t>(c) * 4];
    s = std::max(s, std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]));
  }
  return s;
}

// The kind of an instance's shape, or nothing for mode none.
std::optional<std::uint8_t> kind_of(const SceneInput& input, std::size_t i) {
  const std::uint8_t mode = i < input.collision_modes.size() ? input.collision_modes[i] : 0;
  const asset::Instance& instance = input.instances[i];
  if (instance.mesh >= input.meshes.size()) fatal("instance mesh beyond the meshes");
  switch (static_cast<CollisionMode>(mode)) {
    case CollisionMode::Auto:
      return input.meshes[instance.mesh].bounds[3] * instance_scale(instance) < 0.75f ? 2 : 0;
    case CollisionMode::None:
      return std::nullopt;
    case CollisionMode::Hull:
      return 2;
    case CollisionMode::Coarse:
      return 1;
  }
  fatal("a collision mode is 0 to 3");
}

std::int32_t total_order_key(float f) {
  const auto x = std::bit_cast<std::int32_t>(f);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

}  // namespace

Cut cut_mesh(const ClusterDag& mesh, float error) {
  Cut cut;
  std::unordered_map<std::uint64_t, std::uint32_t> welded;
  // One cut's corner to its collision vertex, welded by grid position only.
  auto weld_corner = [&](std::uint32_t vertex) {
    if (vertex >= mesh.vertices.size()) fatal("cluster vertex beyond the mesh's vertices");
    const asset::PackedVertex& v = mesh.vertices[vertex];
    const std::uint64_t key = std::uint64_t{v.x()} | std::uint64_t{v.y()} << 16 | std::uint64_t{v.z()} << 32;
    auto [it, fresh] = welded.try_emplace(key, static_cast<std::uint32_t>(cut.vertices.size()));
    if (fresh)
      cut.vertices.push_back({mesh.quant_origin[0] + static_cast<float>(v.x()) * mesh.quant_step,
                              mesh.quant_origin[1] + static_cast<float>(v.y()) * mesh.quant_step,
                              mesh.quant_origin[2] + static_cast<float>(v.z()) * mesh.quant_step});
    return it->second;
  };
  for (const asset::Node& node : mesh.nodes) {
    if (node.is_leaf == 0 || !(node.max_parent_error > error)) continue;
    for (std::uint64_t c = node.first; c < std::uint64_t{node.first} + node.count; ++c) {
      if (c >= mesh.clusters.size()) fatal("leaf node cluster beyond the clusters");
      const asset::Cluster& cluster = mesh.clusters[c];
      if (!(cluster.lod_error <= error)) continue;
      for (std::uint32_t t = 0; t < cluster.triangle_count(); ++t) {
        const std::uint64_t at = std::uint64_t{cluster.triangle_offset} + t;
        if (at >= mesh.triangles.size()) fatal("cluster triangle beyond the triangles");
        const std::uint32_t word = mesh.triangles[at];
        std::array<std::uint32_t, 3> tri{};
        for (int k = 0; k < 3; ++k) tri[k] = weld_corner(cluster.vertex_offset + ((word >> (8 * k)) & 0xFF));
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) continue;
        cut.triangles.push_back(tri);
      }
    }
  }
  return cut;
}

std::vector<std::array<float, 3>> thin_hull(const std::vector<std::array<float, 3>>& points) {
  const std::size_t n = points.size();
  if (n <= MAX_HULL_POINTS) return points;
  std::vector<std::uint8_t> marked(n, 0);
  const float phi = 2.3999631f;
  for (int j = 0; j < 256; ++j) {
    const float y = 1.0f - static_cast<float>(2 * j + 1) / 256.0f;
    const float r = std::sqrt(std::max(1.0f - y * y, 0.0f));
    const float a = static_cast<float>(j) * phi;
    const float d[3] = {std::cos(a) * r, y, std::sin(a) * r};
    std::size_t best = 0;
    std::int32_t best_key = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t key = total_order_key(points[i][0] * d[0] + points[i][1] * d[1] + points[i][2] * d[2]);
      if (i == 0 || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    marked[best] = 1;
  }
  std::size_t m = 0;
  for (std::uint8_t x : marked) m += x;
  const std::size_t k = std::max<std::size_t>(1, (n - m) / (MAX_HULL_POINTS - m));
  std::vector<std::array<float, 3>> out;
  std::size_t marked_ahead = m, unmarked_before = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (marked[i]) {
      out.push_back(points[i]);
      --marked_ahead;
      continue;
    }
    if (unmarked_before % k == 0 && out.size() + 1 + marked_ahead <= MAX_HULL_POINTS) out.push_back(points[i]);
    ++unmarked_before;
  }
  return out;
}

std::optional<asset::SceneCollision> build_scene_collision(const SceneInput& input) {
  if (input.gameplay_files.empty()) return std::nullopt;
  std::map<std::pair<std::uint32_t, std::uint8_t>, float> largest;
  for (std::size_t i = 0; i < input.instances.size(); ++i) {
    const auto kind = kind_of(input, i);
    if (!kind) continue;
    float& s = largest.try_emplace({input.instances[i].mesh, *kind}, 0.0f).first->second;
    s = std::max(s, instance_scale(input.instances[i]));
  }
  asset::SceneCollision out;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> shape_of;
  for (std::size_t i = 0; i < input.instances.size(); ++i) {
    const auto kind = kind_of(input, i);
    if (!kind) {
      out.instance_map.push_back(asset::NO_SHAPE);
      continue;
    }
    const std::pair<std::uint32_t, std::uint8_t> key{input.instances[i].mesh, *kind};
    if (auto it = shape_of.find(key); it != shape_of.end()) {
      out.instance_map.push_back(it->second);
      continue;
    }
    const auto scale = largest.find(key);
    if (scale == largest.end()) fatal("every collision pair has a largest scale");
    const float d = KINDS[*kind].error / std::max(scale->second, 1e-6f);
    Cut cut = cut_mesh(input.meshes[key.first], d);
    asset::CollisionShape shape;
    if (KINDS[*kind].triangles) {
      shape.points = std::move(cut.vertices);
      shape.triangles = std::move(cut.triangles);
      shape.convex = false;
    } else {
      shape.points = thin_hull(cut.vertices);
      shape.convex = true;
    }
    const auto index = static_cast<std::uint32_t>(out.shapes.size());
    out.shapes.push_back(std::move(shape));
    shape_of.emplace(key, index);
    out.instance_map.push_back(index);
  }
  out.height_field = input.height_field;
  return out;
}

}  // namespace tarnwick::builder::collision
