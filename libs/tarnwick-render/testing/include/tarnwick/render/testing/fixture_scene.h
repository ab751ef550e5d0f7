#pragma once
// A small scene of the things that move in their vertices or glow: a floor,
// a patch of grass and a tree that sway in the wind, a bar of two bones that
// bends at its middle, and two flame cards, one behind the other as its
// starting view sees them. Plain materials, no textures, no lights; built by
// the cluster builder like the sample scene, the same bytes every time.

#include <array>
#include <cstdint>

#include "tarnwick/asset/file.h"

namespace tarnwick::render::testing {

namespace fixture {

// The scene's instances, in entry order.
inline constexpr std::uint32_t FLOOR = 0;
inline constexpr std::uint32_t GRASS = 1;
inline constexpr std::uint32_t TREE = 2;
inline constexpr std::uint32_t BAR = 3;
inline constexpr std::uint32_t INSTANCE_COUNT = 4;

// The floor: a square at y = 0 about the origin.
inline constexpr float FLOOR_HALF = 5.0f;

// The grass: blades of this height rooted at y = 0 over the square
// [GRASS_X +- GRASS_HALF] x [GRASS_Z +- GRASS_HALF]; the instance stands at
// the origin.
inline constexpr float GRASS_X = -1.6f;
inline constexpr float GRASS_Z = 1.0f;
inline constexpr float GRASS_HALF = 0.5f;
inline constexpr float GRASS_HEIGHT = 0.45f;

// The tree: its trunk's foot at (TREE_X, 0, TREE_Z), its crown a ball above.
inline constexpr float TREE_X = 2.0f;
inline constexpr float TREE_Z = -1.5f;
inline constexpr float TREE_HEIGHT = 3.0f;

// The bar: BAR_HALF_WIDTH either side of its axis, from its foot at
// (BAR_X, 0, BAR_Z) up to BAR_HEIGHT. Bone 0 moves what lies below
// BAR_JOINT, bone 1 what lies above; the vertices at the joint are shared
// half and half. Its instance is the bar mesh moved to its foot.
inline constexpr float BAR_X = 0.4f;
inline constexpr float BAR_Z = -0.5f;
inline constexpr float BAR_HALF_WIDTH = 0.1f;
inline constexpr float BAR_HEIGHT = 2.0f;
inline constexpr float BAR_JOINT = 1.0f;
inline constexpr std::uint32_t BAR_BONES = 2;

// The cards: flames CARD_WIDTH wide and CARD_HEIGHT high facing +z,
// their feet's middles here; the first nearer the starting view.
inline constexpr std::array<float, 3> NEAR_CARD = {-0.6f, 0.5f, 1.8f};
inline constexpr std::array<float, 3> FAR_CARD = {-0.45f, 0.75f, 0.0f};
inline constexpr float CARD_WIDTH = 0.5f;
inline constexpr float CARD_HEIGHT = 0.8f;

// The starting view: 1.2 m up, 5.5 m back from the origin, looking along -z
// a little down.
inline constexpr std::array<float, 3> EYE = {0.0f, 1.2f, 5.5f};
inline constexpr float PITCH = -0.12f;

}  // namespace fixture

asset::SceneFile fixture_scene();

// A BC7 block of one colour (mode 6, equal endpoints; the lowest bit of
// red sets both p-bits).
std::array<std::uint8_t, 16> solid_bc7(std::array<std::uint8_t, 4> rgba);

}  // namespace tarnwick::render::testing
