#pragma once
// Source meshes the test scenes are built from: surfaces over a grid of
// parameters and the shapes made of them, each wound counter-clockwise seen
// from outside.

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <functional>

#include "tarnwick/builder/records.h"

namespace tarnwick::render::testing::meshes {

using builder::SourceMesh;
using builder::SourceVertex;

// A surface given by its points over a (columns + 1) x (rows + 1) grid of
// parameters in [0, 1]; each triangle is wound counter-clockwise seen from
// the side its normals point to, and triangles of no area are left out.
struct Surface {
  std::uint32_t columns = 1, rows = 1;
  std::function<glm::vec3(float u, float v)> position;
  std::function<glm::vec3(float u, float v)> normal;
  std::function<glm::vec2(float u, float v)> uv;
};

void add_surface(SourceMesh& mesh, const Surface& s);

// A sphere of the radius, its surface pushed in and out by `bumps`.
SourceMesh ball(float radius, std::uint32_t columns, std::uint32_t rows, float bumps);
// A box of these half sizes about the origin, each face `cells` x `cells`.
SourceMesh box(glm::vec3 half, std::uint32_t cells);
// The mesh moved by `by`.
SourceMesh moved(SourceMesh mesh, glm::vec3 by);
SourceMesh joined(SourceMesh a, const SourceMesh& b);
// A column on the origin up to `height`, with its top cap.
SourceMesh column(float radius, float height, std::uint32_t segments, std::uint32_t rows);
// Grass: `across` x `across` blades rooted at y = 0 on a jittered grid over
// the square of half side `half` about (x, z), each turned its own way,
// about `height` high and narrowing to its tip.
SourceMesh grass_patch(float x, float z, float half, std::uint32_t across, float height);

}  // namespace tarnwick::render::testing::meshes
