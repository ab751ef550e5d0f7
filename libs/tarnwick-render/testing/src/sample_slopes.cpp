// The town's slopes to climb: the steepest ground along the ways between
// its places, and every rise of the ground they stand on, found on the
// terrain's height.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/trigonometric.hpp>

#include "tarnwick/asset/collision.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::render::testing::sample {

namespace {

struct Point {
  float x, z;
};

constexpr float STEP = 0.5f;  // along a route, and along a truck's path
constexpr float BAND = 3.0f;  // either side of a route
// The room a truck needs round its path, from behind where it stands to
// past where its climb ends.
constexpr float BEHIND = 3.0f;
constexpr float STEEPEST_AHEAD = 10.0f;
constexpr float RISE_AHEAD = 8.0f;
constexpr float CLEAR_OF_HULLS = 4.0f;
constexpr float CLEAR_OF_EDGES = 3.0f;
// The rises: a grid over the places' ground, eight ways at each point.
constexpr float GRID = 2.0f;
constexpr float AROUND_PLACES = 4.0f;
constexpr float LEAST_RISE = 0.1f;
constexpr float HALF_TRUCK = 2.0f;  // the rise under the truck, from behind it to ahead

// The middle of each instance that the scene's collision gives a hull.
std::vector<Point> hulls(const asset::SceneFile& scene) {
  std::vector<Point> out;
  if (!scene.collision_shapes) return out;
  const std::vector<std::uint32_t>& map = scene.collision_shapes->instance_map;
  for (std::size_t i = 0; i < map.size() && i < scene.index.instances.size(); ++i) {
    if (map[i] == asset::NO_SHAPE) continue;
    const std::array<float, 16>& m = scene.index.instances[i].transform;
    out.push_back({m[12], m[14]});
  }
  return out;
}

// Straight up the ground at (x, z); none where it is level.
std::optional<Slope> fall_line_at(float x, float z) {
  const float e = 0.5f;
  const float gx = (terrain_height(x + e, z) - terrain_height(x - e, z)) / (2.0f * e);
  const float gz = (terrain_height(x, z + e) - terrain_height(x, z - e)) / (2.0f * e);
  const float grade = std::hypot(gx, gz);
  if (!(grade > 0.0f)) return std::nullopt;
  Slope s;
  s.x = x;
  s.z = z;
  s.way_x = gx / grade;
  s.way_z = gz / grade;
  s.grade = grade;
  return s;
}

bool has_room(const Slope& s, float ahead, const std::vector<Point>& things) {
  const float edge = TERRAIN_HALF - CLEAR_OF_EDGES;
  for (float t = -BEHIND; t <= ahead; t += STEP) {
    const float x = s.x + t * s.way_x, z = s.z + t * s.way_z;
    if (std::fabs(x) > edge || std::fabs(z) > edge) return false;
    for (const Point& p : things)
      if (std::hypot(x - p.x, z - p.z) < CLEAR_OF_HULLS) return false;
  }
  return true;
}

// The steepest spot with room in the band along the line through `points`.
Slope steepest_along(std::string route, const std::vector<Point>& points, const std::vector<Point>& things) {
  Slope best;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Point a = points[i], b = points[i + 1];
    const float length = std::hypot(b.x - a.x, b.z - a.z);
    if (!(length > 0.0f)) continue;
    const float ax = (b.x - a.x) / length, az = (b.z - a.z) / length;
    for (float t = 0.0f; t <= length; t += STEP) {
      for (float across = -BAND; across <= BAND; across += 1.0f) {
        const std::optional<Slope> s = fall_line_at(a.x + t * ax - across * az, a.z + t * az + across * ax);
        if (s && s->grade > best.grade && has_room(*s, STEEPEST_AHEAD, things)) best = *s;
      }
    }
  }
  best.route = std::move(route);
  return best;
}

std::vector<Point> the_loop() {
  std::vector<Point> out;
  for (float s = 0.0f; s <= TRACK_LENGTH; s += 1.0f) out.push_back({along_loop(s).x, along_loop(s).z});
  out.push_back(out.front());
  return out;
}

// The leg from the nearest point of the loop's centre line to a place.
std::vector<Point> from_the_loop(const Place& place) {
  Point nearest{along_loop(0.0f).x, along_loop(0.0f).z};
  for (float s = 0.0f; s <= TRACK_LENGTH; s += 0.25f) {
    const TrackPlace p = along_loop(s);
    if (std::hypot(p.x - place.x, p.z - place.z) < std::hypot(nearest.x - place.x, nearest.z - place.z))
      nearest = {p.x, p.z};
  }
  return {nearest, {place.x, place.z}};
}

Point at(const Place& place) { return {place.x, place.z}; }

}  // namespace

float Slope::heading_degrees() const { return glm::degrees(std::atan2(-way_x, -way_z)); }

std::vector<Slope> steepest_slopes(const asset::SceneFile& scene) {
  const std::vector<Point> things = hulls(scene);
  std::vector<Slope> out;
  out.push_back(steepest_along("round the loop", the_loop(), things));
  out.push_back(steepest_along("the trailhead to the Gold Buyer", {at(TRAILHEAD), at(BUYER)}, things));
  out.push_back(steepest_along("the loop to the Gold Buyer", from_the_loop(BUYER), things));
  out.push_back(steepest_along("the loop to the shed", from_the_loop(SHED), things));
  out.push_back(steepest_along("the Gold Buyer to the shed, across the middle", {at(BUYER), at(SHED)}, things));
  out.push_back(steepest_along("the shed to the trailhead, across the middle", {at(SHED), at(TRAILHEAD)}, things));

  Slope anywhere;
  const float edge = TERRAIN_HALF - CLEAR_OF_EDGES;
  for (float x = -edge; x <= edge; x += STEP) {
    for (float z = -edge; z <= edge; z += STEP) {
      const std::optional<Slope> s = fall_line_at(x, z);
      if (s && s->grade > anywhere.grade && has_room(*s, STEEPEST_AHEAD, things)) anywhere = *s;
    }
  }
  anywhere.route = "anywhere on the ground";
  out.push_back(anywhere);
  return out;
}

std::vector<Slope> rises_between_places(const asset::SceneFile& scene) {
  const std::vector<Point> things = hulls(scene);
  const Place places[] = {TRAILHEAD, BUYER, SHED};
  float x0 = TRUCK_X, x1 = TRUCK_X, z0 = TRUCK_Z, z1 = TRUCK_Z;
  for (const Place& p : places) {
    x0 = std::min(x0, p.x - p.radius - AROUND_PLACES);
    x1 = std::max(x1, p.x + p.radius + AROUND_PLACES);
    z0 = std::min(z0, p.z - p.radius - AROUND_PLACES);
    z1 = std::max(z1, p.z + p.radius + AROUND_PLACES);
  }
  std::vector<Slope> out;
  for (float x = std::ceil(x0 / GRID) * GRID; x <= x1; x += GRID) {
    for (float z = std::ceil(z0 / GRID) * GRID; z <= z1; z += GRID) {
      for (int way = 0; way < 8; ++way) {
        const float a = glm::radians(static_cast<float>(way) * 45.0f);
        Slope s;
        s.route = "between the places";
        s.x = x;
        s.z = z;
        // Heading `a`: facing (-sin a, -cos a).
        s.way_x = -std::sin(a);
        s.way_z = -std::cos(a);
        s.grade = (terrain_height(x + HALF_TRUCK * s.way_x, z + HALF_TRUCK * s.way_z) -
                   terrain_height(x - HALF_TRUCK * s.way_x, z - HALF_TRUCK * s.way_z)) /
                  (2.0f * HALF_TRUCK);
        if (s.grade >= LEAST_RISE && has_room(s, RISE_AHEAD, things)) out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace tarnwick::render::testing::sample
