#pragma once
// Gameplay texts and scene instances made in code for the play tests: a
// truck with its driver on a flat field, the truck's mesh pieces at its
// hubs, and a few small actors.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/game/play.h"
#include "tarnwick/instances/testing/fake_instances.h"
#include "tarnwick/vehicle/vehicle_spec.h"

namespace tarnwick::game::testing {

using instances::Matrix;
using instances::testing::FakeInstances;

// One frame of play, at 60 frames a second.
inline constexpr double STEP = 1.0 / 60.0;

// The named texts of a scene's gameplay, in order.
struct Gameplay {
  std::vector<asset::GameplayFile> files;

  Gameplay& add(std::string name, std::string text) {
    files.push_back(asset::GameplayFile{std::move(name), std::move(text)});
    return *this;
  }
  // Replaces the first text of the name, or adds it.
  Gameplay& set(std::string_view name, std::string text) {
    for (auto& f : files)
      if (f.name == name) {
        f.text = std::move(text);
        return *this;
      }
    return add(std::string(name), std::move(text));
  }
};

// The truck is the default vehicle: an empty vehicle file.
inline constexpr std::string_view TRUCK_ACTOR =
    "name truck\n"
    "camera 0 2.2 6\n"
    "vehicle truck.vehicle\n";
inline constexpr std::string_view DRIVER_ACTOR =
    "name driver\n"
    "camera 0 1.6 0\n"
    "character 0.3 1.8\n"
    "script walk.star\n";
// The driver walks where the player points it.
inline constexpr std::string_view WALK_SCRIPT =
    "def on_tick(self, dt):\n"
    "    self.yaw = self.yaw + input(\"turn\") * dt\n"
    "    f = input(\"forward\") * 3\n"
    "    r = input(\"right\") * 3\n"
    "    s = sin(self.yaw)\n"
    "    c = cos(self.yaw)\n"
    "    self.walk = vec3(r * c - f * s, 0, -f * c - r * s)\n";
inline constexpr std::string_view QUIET_SCRIPT = "def on_tick(self, dt):\n    pass\n";

inline glm::mat4 to_mat4(const Matrix& m) { return glm::make_mat4(m.data()); }
inline Matrix matrix_of(const glm::mat4& m) {
  Matrix out{};
  const float* p = glm::value_ptr(m);
  std::copy(p, p + 16, out.begin());
  return out;
}

// An actor's frame: turned by `yaw_degrees` about +y, at `at`.
inline glm::mat4 actor_frame(glm::vec3 at, float yaw_degrees) {
  return glm::rotate(glm::translate(glm::mat4(1.0f), at), glm::radians(yaw_degrees), glm::vec3(0.0f, 1.0f, 0.0f));
}

// The default truck's hubs in its own frame: front left, front right, rear
// left, rear right.
inline std::array<glm::vec3, 4> default_hubs() {
  const vehicle::VehicleSpec spec;
  const float fx = spec.front.track * 0.5f, rx = spec.rear.track * 0.5f;
  return {glm::vec3(-fx, spec.front.radius, -spec.front.at), glm::vec3(fx, spec.front.radius, -spec.front.at),
          glm::vec3(-rx, spec.rear.radius, spec.rear.at), glm::vec3(rx, spec.rear.radius, spec.rear.at)};
}

// A truck's five mesh pieces placed with it: the body at its origin, then
// a wheel at each hub, each moved by `nudge[w]` from its hub.
inline std::vector<Matrix> truck_pieces(glm::vec3 at, float yaw_degrees, std::array<glm::vec3, 4> nudge = {}) {
  const glm::mat4 frame = actor_frame(at, yaw_degrees);
  std::vector<Matrix> out{matrix_of(frame)};
  const auto hubs = default_hubs();
  for (std::size_t w = 0; w < 4; ++w) out.push_back(matrix_of(glm::translate(frame, hubs[w] + nudge[w])));
  return out;
}

// Flat terrain at height 0 from -half to +half, 4 m a sample.
inline asset::SceneCollision flat_field(float half = 200.0f) {
  asset::HeightField g;
  const auto n = static_cast<std::uint32_t>(half * 2.0f / 4.0f) + 1;
  g.columns = n;
  g.rows = n;
  g.spacing_x = 4.0f;
  g.spacing_z = 4.0f;
  g.origin_x = -half;
  g.origin_z = -half;
  g.heights.assign(std::size_t{n} * n, 0.0f);
  asset::SceneCollision c;
  c.height_field = std::move(g);
  return c;
}

// The truck at (0, 0.6, 0) facing -z and its driver beside it, on a flat
// field; the truck's pieces are instances 0 to 4.
inline Gameplay truck_and_driver() {
  Gameplay g;
  g.add("scene.game",
        "actor truck.actor 0 0.6 0 0 instances=0+5\n"
        "actor driver.actor 3 0.2 0 0\n");
  g.add("truck.actor", std::string(TRUCK_ACTOR));
  g.add("truck.vehicle", "");
  g.add("driver.actor", std::string(DRIVER_ACTOR));
  g.add("walk.star", std::string(WALK_SCRIPT));
  return g;
}

// A made Game; the test stops when set-up fails.
inline play::Game made(const Gameplay& gameplay, const instances::SceneInstances& scene,
                       const asset::SceneCollision* collision = nullptr) {
  auto game = play::Game::create(scene, gameplay.files, collision);
  if (!game) {
    std::string all;
    for (const auto& m : game.error()) all += m + "\n";
    ADD_FAILURE() << "set-up failed:\n" << all;
    std::abort();
  }
  return std::move(*game);
}

// The set-up's messages, or none when it succeeded.
inline std::vector<std::string> messages_of(const Gameplay& gameplay, const instances::SceneInstances& scene = FakeInstances(),
                                            const asset::SceneCollision* collision = nullptr) {
  auto game = play::Game::create(scene, gameplay.files, collision);
  if (game) return {};
  return game.error();
}

}  // namespace tarnwick::game::testing
