#pragma once
// Generated test meshes.

#include <tarnwick/builder/records.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::builder::fixtures {

inline SourceVertex vertex(float x, float y, float z, float u = 0, float v = 0, Vec3 n = {0, 1, 0}) {
  return SourceVertex{{u, v}, {x, y, z}, n};
}

inline SourceMesh icosphere(int subdivisions, float radius = 1.0f) {
  const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  std::vector<Vec3> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                         {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::uint32_t> f = {0, 11, 5, 0, 5,  1,  0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                  4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3,
                                  6, 8,  3, 8,  9,  4, 9, 5, 2, 4, 11, 6, 2,  10, 8, 6, 7, 9, 8, 1};
  auto normalise = [](Vec3 v) {
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return Vec3{v[0] / l, v[1] / l, v[2] / l};
  };
  for (auto& v : p) v = normalise(v);
  for (int s = 0; s < subdivisions; ++s) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
    auto middle = [&](std::uint32_t a, std::uint32_t b) {
      const auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      p.push_back(normalise({(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2}));
      const auto id = static_cast<std::uint32_t>(p.size() - 1);
      mid.emplace(key, id);
      return id;
    };
    std::vector<std::uint32_t> g;
    for (std::size_t i = 0; i < f.size(); i += 3) {
      const std::uint32_t a = f[i], b = f[i + 1], c = f[i + 2];
      const std::uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
      g.insert(g.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    f = std::move(g);
  }
  SourceMesh m;
  for (const Vec3& v : p) m.vertices.push_back(vertex(v[0] * radius, v[1] * radius, v[2] * radius, 0, 0, v));
  m.indices = f;
  return m;
}

// An open square grid of n x n quads in the xz plane, optionally with noise.
inline SourceMesh grid_plane(int n, float noise = 0.0f) {
  SourceMesh m;
  for (int z = 0; z <= n; ++z)
    for (int x = 0; x <= n; ++x) {
      const auto h = static_cast<std::uint32_t>(x * 73856093u ^ z * 19349663u);
      const float y = noise * (static_cast<float>(h % 1000u) / 1000.0f - 0.5f);
      m.vertices.push_back(vertex(float(x), y, float(z), float(x) / n, float(z) / n));
    }
  const auto w = static_cast<std::uint32_t>(n + 1);
  for (std::uint32_t z = 0; z < std::uint32_t(n); ++z)
    for (std::uint32_t x = 0; x < std::uint32_t(n); ++x) {
      const std::uint32_t a = z * w + x, b = a + 1, c = a + w, d = c + 1;
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

// The benchmarks' large open mesh: an n x n quad height field of gentle
// hills with noise, about 2 n^2 triangles.
inline SourceMesh noisy_height_field(int n) {
  SourceMesh m;
  for (int z = 0; z <= n; ++z)
    for (int x = 0; x <= n; ++x) {
      std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(z) * 19349663u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      const float noise = static_cast<float>(h % 1000u) / 1000.0f - 0.5f;
      const float y = 8.0f * std::sin(x * 0.02f) * std::cos(z * 0.015f) + 0.3f * noise;
      m.vertices.push_back(SourceVertex{{float(x) / n, float(z) / n}, {float(x), y, float(z)}, {0, 1, 0}});
    }
  const auto w = static_cast<std::uint32_t>(n + 1);
  for (std::uint32_t z = 0; z < std::uint32_t(n); ++z)
    for (std::uint32_t x = 0; x < std::uint32_t(n); ++x) {
      const std::uint32_t a = z * w + x, b = a + 1, c = a + w, d = c + 1;
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

// A closed torus; `seam` duplicates the wrap-around vertices with other uvs.
inline SourceMesh torus(int rings, int sides, float big = 2.0f, float small = 0.5f, bool seam = false) {
  SourceMesh m;
  const int ru = seam ? rings + 1 : rings, su = seam ? sides + 1 : sides;
  for (int i = 0; i < ru; ++i)
    for (int j = 0; j < su; ++j) {
      const float a = 2 * std::numbers::pi_v<float> * float(i % rings) / float(rings);
      const float b = 2 * std::numbers::pi_v<float> * float(j % sides) / float(sides);
      const float x = (big + small * std::cos(b)) * std::cos(a), z = (big + small * std::cos(b)) * std::sin(a);
      const float y = small * std::sin(b);
      const Vec3 n{std::cos(b) * std::cos(a), std::sin(b), std::cos(b) * std::sin(a)};
      m.vertices.push_back(vertex(x, y, z, float(i) / float(rings), float(j) / float(sides), n));
    }
  auto id = [&](int i, int j) {
    if (!seam) return static_cast<std::uint32_t>((i % rings) * sides + (j % sides));
    return static_cast<std::uint32_t>(i * su + j);
  };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const std::uint32_t a = id(i, j), b = id(i + 1, j), c = id(i, j + 1), d = id(i + 1, j + 1);
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

// A closed UV sphere with a texture seam along one meridian and poles.
inline SourceMesh uv_sphere(int stacks, int slices) {
  SourceMesh m;
  for (int i = 0; i <= stacks; ++i)
    for (int j = 0; j <= slices; ++j) {
      const float th = std::numbers::pi_v<float> * float(i) / float(stacks);
      const float ph = 2 * std::numbers::pi_v<float> * float(j % slices) / float(slices);
      // Poles exactly on the axis, so their copies weld.
      const float st = (i == 0 || i == stacks) ? 0.0f : std::sin(th);
      const float ct = i == 0 ? 1.0f : (i == stacks ? -1.0f : std::cos(th));
      const Vec3 n{st * std::cos(ph), ct, st * std::sin(ph)};
      m.vertices.push_back(vertex(n[0], n[1], n[2], float(j) / float(slices), float(i) / float(stacks), n));
    }
  const auto w = static_cast<std::uint32_t>(slices + 1);
  for (std::uint32_t i = 0; i < std::uint32_t(stacks); ++i)
    for (std::uint32_t j = 0; j < std::uint32_t(slices); ++j) {
      const std::uint32_t a = i * w + j, b = a + 1, c = a + w, d = c + 1;
      if (i != 0) m.indices.insert(m.indices.end(), {a, b, c});
      if (i + 1 != std::uint32_t(stacks)) m.indices.insert(m.indices.end(), {b, d, c});
    }
  return m;
}

// count x count separate small quads on a plane.
inline SourceMesh quad_field(int count, float size = 0.2f, float spacing = 1.0f) {
  SourceMesh m;
  for (int z = 0; z < count; ++z)
    for (int x = 0; x < count; ++x) {
      const auto base = static_cast<std::uint32_t>(m.vertices.size());
      const float px = float(x) * spacing, pz = float(z) * spacing;
      m.vertices.push_back(vertex(px, 0, pz, 0, 0));
      m.vertices.push_back(vertex(px + size, 0, pz, 1, 0));
      m.vertices.push_back(vertex(px, 0, pz + size, 0, 1));
      m.vertices.push_back(vertex(px + size, 0, pz + size, 1, 1));
      m.indices.insert(m.indices.end(), {base, base + 2, base + 1, base + 1, base + 2, base + 3});
    }
  return m;
}

// A closed cylinder along y with its skin words: two bones blended by height.
inline std::pair<SourceMesh, std::vector<std::uint64_t>> skinned_cylinder(int rings, int sides) {
  SourceMesh m;
  std::vector<std::uint64_t> skin;
  auto word = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t w0, std::uint8_t w1) {
    return std::uint64_t{b0} | std::uint64_t{b1} << 8 | std::uint64_t{w0} << 32 | std::uint64_t{w1} << 40;
  };
  for (int i = 0; i <= rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const float a = 2 * std::numbers::pi_v<float> * float(j) / float(sides);
      const float y = 4.0f * float(i) / float(rings);
      m.vertices.push_back(vertex(std::cos(a), y, std::sin(a), float(j) / sides, y / 4, {std::cos(a), 0, std::sin(a)}));
      const auto w1 = static_cast<std::uint8_t>(255 * i / rings);
      skin.push_back(word(static_cast<std::uint8_t>(i * 3 / (rings + 1)), static_cast<std::uint8_t>(i * 3 / (rings + 1) + 1),
                          static_cast<std::uint8_t>(255 - w1), w1));
    }
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const auto a = static_cast<std::uint32_t>(i * sides + j), b = static_cast<std::uint32_t>(i * sides + (j + 1) % sides);
      const auto c = a + static_cast<std::uint32_t>(sides), d = b + static_cast<std::uint32_t>(sides);
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  // Caps close the surface.
  for (int cap = 0; cap < 2; ++cap) {
    const auto centre = static_cast<std::uint32_t>(m.vertices.size());
    const float y = cap ? 4.0f : 0.0f;
    m.vertices.push_back(vertex(0, y, 0, 0.5f, 0.5f, {0, cap ? 1.0f : -1.0f, 0}));
    skin.push_back(cap ? word(0, 3, 0, 255) : word(0, 1, 255, 0));
    const int ring = cap ? rings : 0;
    for (int j = 0; j < sides; ++j) {
      const auto a = static_cast<std::uint32_t>(ring * sides + j), b = static_cast<std::uint32_t>(ring * sides + (j + 1) % sides);
      if (cap)
        m.indices.insert(m.indices.end(), {centre, b, a});
      else
        m.indices.insert(m.indices.end(), {centre, a, b});
    }
  }
  return {m, skin};
}

// A mesh with no skin words, as the cases that take either kind hold it.
inline std::pair<SourceMesh, std::optional<std::vector<std::uint64_t>>> unskinned(SourceMesh m) {
  return {std::move(m), std::nullopt};
}

// Every triangle has its own three vertices and face normal (all seams).
inline SourceMesh flat_shaded(const SourceMesh& smooth) {
  SourceMesh m;
  for (std::size_t i = 0; i + 2 < smooth.indices.size(); i += 3) {
    const Vec3& a = smooth.vertices[smooth.indices[i]].position;
    const Vec3& b = smooth.vertices[smooth.indices[i + 1]].position;
    const Vec3& c = smooth.vertices[smooth.indices[i + 2]].position;
    const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const auto base = static_cast<std::uint32_t>(m.vertices.size());
    m.vertices.push_back(vertex(a[0], a[1], a[2], 0, 0, n));
    m.vertices.push_back(vertex(b[0], b[1], b[2], 1, 0, n));
    m.vertices.push_back(vertex(c[0], c[1], c[2], 0, 1, n));
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  }
  return m;
}

inline BuildOptions multi_level() {
  BuildOptions o;
  o.single_level = 0;
  return o;
}

}  // namespace tarnwick::builder::fixtures
