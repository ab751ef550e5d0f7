#pragma once
// The sample scene: a hilly terrain patch with a sphere, a box, a column and
// a few rocks standing on it, textured and plain materials, and two point
// lights, one warm and one cool, low over the ground. Its starting view
// looks across the scene with the sky in the upper part of the picture.
//
// The meshes are built by the cluster builder (every level of detail) and
// laid out into pages as a baked scene's are; the textures are made here,
// stored plain (RGBA8 colour, RG8 normal and data maps) with every level.
// The same size always gives the same scene, byte for byte once written.

#include <cstdint>

#include "tarnwick/asset/file.h"

namespace tarnwick::render::testing {

enum class SampleSize {
  Full,  // the main job's scene: some ten thousand triangles, 256-texel textures
  Tiny,  // the same layout with coarse meshes and 16-texel textures, for tests
};

// Where the scene's things stand, for tests that look at them.
namespace sample {
inline constexpr float TERRAIN_HALF = 40.0f;  // metres from the centre to an edge
inline constexpr std::uint32_t LIGHT_COUNT = 2;
// Where the column stands (x, z), and its radius.
inline constexpr float COLUMN_X = 0.2f;
inline constexpr float COLUMN_Z = -9.0f;
inline constexpr float COLUMN_RADIUS = 0.45f;
// The terrain's height at (x, z).
float terrain_height(float x, float z);
}  // namespace sample

asset::SceneFile sample_scene(SampleSize size = SampleSize::Full);

}  // namespace tarnwick::render::testing
