#pragma once
// The sample scene: a hilly terrain patch with a sphere, a box, a column and
// a few rocks standing on it, textured and plain materials, and two point
// lights, one warm and one cool, low over the ground. Its starting view
// looks across the scene with the sky in the upper part of the picture.
//
// It can be played: its gameplay puts a four-by-four with a tray (the
// default truck's body and four wheels, each wheel's origin at its hub,
// both axles driven through a transfer case) with its driver on a loop of
// track round the middle, and a gate across the track whose sensor counts
// what goes through it. Its collision is the terrain's height field and
// hulls of the rocks, the ball, the box, the column and the gate's posts,
// and invisible blocker boxes along the terrain's four edges keep the truck
// and the walker on it.
//
// The town is the same ground, built the same way, as the hub of a game:
// the same gameplay and the places of a hub beside the track (a trailhead
// to the sample map, the Gold Buyer, the shed). A scene with places has no
// buried gold, so the gold is the sample's.
//
// The meshes are built by the cluster builder (every level of detail) and
// laid out into pages as a baked scene's are; the textures are made here,
// stored plain (RGBA8 colour, RG8 normal and data maps) with every level.
// The same size always gives the same scene, byte for byte once written.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// The played pieces' scene instances: the truck's body and its wheels
// (front left, front right, rear left, rear right), the driver, the gate's
// two posts.
inline constexpr std::uint32_t TRUCK_FIRST_INSTANCE = 9;
inline constexpr std::uint32_t TRUCK_INSTANCES = 5;
inline constexpr std::uint32_t DRIVER_INSTANCE = 14;
inline constexpr std::uint32_t GATE_FIRST_INSTANCE = 15;
// The gate stands across the left straight, its posts 5.5 m from the
// track's centre line.
inline constexpr float GATE_Z = -5.0f;
inline constexpr float GATE_POST_OFFSET = 6.5f;
// Where the truck starts, facing along -z, a few metres before the track's
// start line.
inline constexpr float TRUCK_X = 16.0f;
inline constexpr float TRUCK_Z = -1.0f;
// The loop: straights along z at x = +-16 from z = -12 to z = 2, joined by
// half circles of 16 m; 4.5 m of asphalt each side of its centre line.
inline constexpr float TRACK_HALF_SPAN = 16.0f;
inline constexpr float TRACK_NEAR_END = 2.0f;
inline constexpr float TRACK_FAR_END = -12.0f;
inline constexpr float TRACK_LENGTH = 2.0f * (TRACK_NEAR_END - TRACK_FAR_END) + 2.0f * 3.14159265f * TRACK_HALF_SPAN;
// The place `s` metres along the loop's centre line from where the right
// straight starts (x = 16, z = 2), driving along -z there.
struct TrackPlace {
  float x, z;    // on the centre line
  float lx, lz;  // the way to the track's left: into the loop
};
TrackPlace along_loop(float s);

// The blocker boxes' inner faces stand on the terrain's edges; they rise
// this high above the lowest ground.
inline constexpr float EDGE_WALL_HEIGHT = 10.0f;

// The town's places (x, z and radius): straight ahead of the truck along
// the right straight the trailhead to the sample map, past the straight's
// end beside the far bend the Gold Buyer, and beside the near bend on the
// other side the shed.
struct Place {
  const char* name;
  float x, z, radius;
};
inline constexpr Place TRAILHEAD{"sample", 16.0f, -10.0f, 4.0f};
inline constexpr Place BUYER{"buyer", 19.5f, -26.0f, 5.0f};
inline constexpr Place SHED{"shed", -22.0f, 6.0f, 3.5f};

// A slope of the town to climb, from a standstill on it.
struct Slope {
  std::string route;                  // where in the town it lies
  float x = 0.0f, z = 0.0f;           // where the truck stands on it
  float way_x = 0.0f, way_z = -1.0f;  // the way up it the truck faces, a unit vector
  float grade = 0.0f;                 // the rise over the run that way
  // The heading (degrees, 0 facing -z, as the profile's and a placed car's)
  // that faces that way.
  float heading_degrees() const;
};
// The steepest spot of each way a player drives between the town's places,
// a band 3 m either side of its line, facing straight up the slope there:
// round the loop (the trailhead is on it, and the sample map's track is
// the same), the trailhead to the Gold Buyer, the loop to the Gold Buyer
// and to the shed, and across the middle from the Gold Buyer to the shed
// and from the shed to the trailhead; last, the steepest spot of the whole
// ground. A spot counts only with room for the truck to climb 8 m: from 3 m
// behind it to 10 m up, clear of the scene's hulls (the rocks, the ball,
// the box, the column, the gate's posts) by 4 m and of the edges by 3 m.
std::vector<Slope> steepest_slopes(const asset::SceneFile& scene);
// Every rise of the ground the places stand on (their bounds and 4 m more):
// every 2 m each way, facing each of eight ways where the ground under the
// truck rises 1 in 10 or more, with room to climb 5 m as above.
std::vector<Slope> rises_between_places(const asset::SceneFile& scene);

// The gameplay texts the scene carries.
std::vector<asset::GameplayFile> gameplay();
// The town's: the sample's, and its places file.
std::vector<asset::GameplayFile> town_gameplay();
}  // namespace sample

asset::SceneFile sample_scene(SampleSize size = SampleSize::Full);
// The sample's scene with the town's gameplay.
asset::SceneFile town_scene(SampleSize size = SampleSize::Full);

}  // namespace tarnwick::render::testing
