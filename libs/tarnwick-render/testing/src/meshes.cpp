/*
 * Builds simple test meshes out of grids. add_surface samples a position, a normal and a texture
 * coordinate over u and v from 0 to 1 and appends the patch to a mesh; the ball, box, column and
 * grass consist of such patches, while moved and joined work on finished meshes. Patches don't
 * share vertices, so sharp edges keep a normal for each side. No random source is used, so the
 * same arguments give the same shape.
 */
#include "tarnwick/render/testing/meshes.h"

#include <glm/geometric.hpp>

#include <cmath>
#include <numbers>
#include <utility>

namespace tarnwick::render::testing::meshes {

namespace {
constexpr float PI = std::numbers::pi_v<float>;
}  // namespace

void add_surface(SourceMesh& mesh, const Surface& s) {
  // The mesh may hold other patches already, so new indices start at its present vertex count.
  // columns and rows must be at least 1, as u and v divide by them.
  const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
  for (std::uint32_t j = 0; j <= s.rows; ++j) {
    for (std::uint32_t i = 0; i <= s.columns; ++i) {
      const float u = static_cast<float>(i) / static_cast<float>(s.columns);
      const float v = static_cast<float>(j) / static_cast<float>(s.rows);
      const glm::vec3 p = s.position(u, v);
      const glm::vec3 n = glm::normalize(s.normal(u, v));
      const glm::vec2 t = s.uv(u, v);
      mesh.vertices.push_back(SourceVertex{{t.x, t.y}, {p.x, p.y, p.z}, {n.x, n.y, n.z}});
    }
  }
  auto at = [&](std::uint32_t k) {
    const auto& p = mesh.vertices[k].position;
    return glm::vec3(p[0], p[1], p[2]);
  };
  auto normal_at = [&](std::uint32_t k) {
    const auto& n = mesh.vertices[k].normal;
    return glm::vec3(n[0], n[1], n[2]);
  };
  auto triangle = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const glm::vec3 face = glm::cross(at(b) - at(a), at(c) - at(a));
    // The cross product's length is twice the triangle's area. Where a side of the patch shrinks
    // to a point, as in the middle of column's cap, two corners coincide and the triangle is
    // dropped.
    if (glm::length(face) < 1e-9f) return;
    // The winding follows the vertex normals, not the way u and v run, so a caller may map them
    // either way round if its normals point outwards.
    if (glm::dot(face, normal_at(a) + normal_at(b) + normal_at(c)) < 0.0f) std::swap(b, c);
    mesh.indices.insert(mesh.indices.end(), {a, b, c});
  };
  for (std::uint32_t j = 0; j < s.rows; ++j) {
    for (std::uint32_t i = 0; i < s.columns; ++i) {
      // Vertices lie row by row, columns + 1 to a row. With base 0 and 2 columns the first cell is
      // a = 0, b = 1, c = 3, d = 4, split along b-c.
      const std::uint32_t a = base + j * (s.columns + 1) + i, b = a + 1, c = a + s.columns + 1, d = c + 1;
      triangle(a, b, c);
      triangle(b, d, c);
    }
  }
}

// A sphere of the radius, its surface pushed in and out by `bumps`.
SourceMesh ball(float radius, std::uint32_t columns, std::uint32_t rows, float bumps) {
  auto direction = [](float u, float v) {
    const float phi = 2.0f * PI * u, theta = PI * v;
    return glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
  };
  auto lump = [bumps](glm::vec3 d) {
    // With bumps 0 this is exactly 1. The waves stay within 1.5, so bumps of 0.12 move the surface
    // by at most 18 % of the radius. The normals remain the plain sphere's.
    return 1.0f + bumps * (std::sin(5.0f * d.x + 1.3f) * std::sin(4.0f * d.y) + 0.5f * std::cos(7.0f * d.z));
  };
  SourceMesh mesh;
  add_surface(mesh, Surface{
                        columns,
                        rows,
                        [=](float u, float v) {
                          const glm::vec3 d = direction(u, v);
                          return d * radius * lump(d);
                        },
                        [=](float u, float v) { return direction(u, v); },
                        [](float u, float v) { return glm::vec2(3.0f * u, 1.5f * v); },
                    });
  return mesh;
}

SourceMesh box(glm::vec3 half, std::uint32_t cells) {
  SourceMesh mesh;
  for (int axis = 0; axis < 3; ++axis) {
    for (float side : {-1.0f, 1.0f}) {
      // The two axes across the face: for axis 1, a is 2 and b is 0. With one cell a face, the box
      // has 24 vertices and 12 triangles.
      const int a = (axis + 1) % 3, b = (axis + 2) % 3;
      add_surface(mesh, Surface{
                            cells,
                            cells,
                            [=](float u, float v) {
                              glm::vec3 p(0.0f);
                              p[axis] = side * half[axis];
                              p[a] = (2.0f * u - 1.0f) * half[a];
                              p[b] = (2.0f * v - 1.0f) * half[b];
                              return p;
                            },
                            [=](float, float) {
                              glm::vec3 n(0.0f);
                              n[axis] = side;
                              return n;
                            },
                            [=](float u, float v) { return glm::vec2(u * half[a], v * half[b]); },
                        });
    }
  }
  return mesh;
}

// The mesh moved by `by`.
SourceMesh moved(SourceMesh mesh, glm::vec3 by) {
  for (SourceVertex& v : mesh.vertices)
    for (int i = 0; i < 3; ++i) v.position[i] += by[i];
  return mesh;
}

SourceMesh joined(SourceMesh a, const SourceMesh& b) {
  // Taken before the insert: if a has 4 vertices, b's index 0 must become 4.
  const auto base = static_cast<std::uint32_t>(a.vertices.size());
  a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t i : b.indices) a.indices.push_back(base + i);
  return a;
}

SourceMesh column(float radius, float height, std::uint32_t segments, std::uint32_t rows) {
  SourceMesh mesh;
  auto around = [](float u) { return glm::vec3(std::cos(2.0f * PI * u), 0.0f, std::sin(2.0f * PI * u)); };
  // The side. Texture coordinates run at the same scale up as around, 4 to a circumference, so the
  // texture isn't stretched. No patch closes the bottom.
  add_surface(mesh, Surface{
                        segments,
                        rows,
                        [=](float u, float v) { return around(u) * radius + glm::vec3(0.0f, v * height, 0.0f); },
                        [=](float u, float) { return around(u); },
                        [=](float u, float v) { return glm::vec2(4.0f * u, v * height / (2.0f * PI * radius) * 4.0f); },
                    });
  // The top cap, in rings from the centre out.
  add_surface(mesh, Surface{
                        segments,
                        2,
                        [=](float u, float v) { return around(u) * radius * v + glm::vec3(0.0f, height, 0.0f); },
                        [](float, float) { return glm::vec3(0.0f, 1.0f, 0.0f); },
                        [=](float u, float v) {
                          const glm::vec3 p = around(u) * v;
                          return glm::vec2(p.x, p.z) + 1.0f;
                        },
                    });
  return mesh;
}

SourceMesh grass_patch(float x, float z, float half, std::uint32_t across, float height) {
  SourceMesh mesh;
  const float cell = 2.0f * half / static_cast<float>(across);
  for (std::uint32_t j = 0; j < across; ++j) {
    for (std::uint32_t i = 0; i < across; ++i) {
      // k numbers the blade and its sines scatter the roots. The shift is at most 0.3 of a cell
      // from the middle, so each root stays inside its own cell.
      const float k = static_cast<float>(across * j + i);
      const glm::vec3 root(x - half + (static_cast<float>(i) + 0.5f + 0.3f * std::sin(3.1f * k)) * cell, 0.0f,
                           z - half + (static_cast<float>(j) + 0.5f + 0.3f * std::cos(1.7f * k)) * cell);
      const float yaw = 0.9f * k;
      const glm::vec3 side(std::cos(yaw), 0.0f, std::sin(yaw));
      const glm::vec3 facing(-side.z, 0.0f, side.x);
      const float tall = height * (0.8f + 0.2f * std::cos(2.3f * k));
      // A blade is a strip of two cells, 0.07 wide at the root and 0.007 at the tip, 0.6 to 1
      // times the height tall, its triangles wound towards `facing`.
      add_surface(mesh, Surface{
                            1,
                            2,
                            [=](float u, float v) {
                              return root + side * ((u - 0.5f) * 0.07f * (1.0f - 0.9f * v)) + glm::vec3(0.0f, v * tall, 0.0f);
                            },
                            [=](float, float) { return facing; },
                            [](float u, float v) { return glm::vec2(u, v); },
                        });
    }
  }
  return mesh;
}

}  // namespace tarnwick::render::testing::meshes
