// The play module's catching of falls off the map: the player on foot, the
// truck and the gold's items that drop far below the map's lowest ground,
// or whose place is no number at all, are put back where they last stood or
// lay at rest.

#include "play.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include <glm/geometric.hpp>

#include "finite.h"
#include "tarnwick/base/log.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::gameplay::play {

namespace {

constexpr float RAD_TO_DEG = 57.29578f;
// The walker stands at rest with ground this close under its middle.
constexpr float UNDERFOOT = 0.5f;
// Where to look for ground beside the player on foot and beside the truck,
// and how far above and below the one standing it may lie.
constexpr float BESIDE_WALKER = 1.0f;
constexpr float BESIDE_TRUCK = 3.5f;
constexpr float BESIDE_RISE = 3.0f;
// The ways from a thing's heading to look in: ahead, left, right, behind;
// beside the truck, its left first (where the driver gets out).
constexpr std::array<float, 4> AROUND_WALKER = {0.0f, 1.5707964f, -1.5707964f, 3.1415927f};
constexpr std::array<float, 4> AROUND_TRUCK = {1.5707964f, -1.5707964f, 3.1415927f, 0.0f};

// A place that is no number compares false against the line, yet is no
// place to stay: it is put back as a fall is.
bool fallen(const PlayState& state, glm::vec3 at) {
  return !finite(at) || (state.fall_line && at.y < *state.fall_line);
}

// The turn a thing put back keeps: its own, unless that is no number too.
glm::quat kept_turn(glm::quat now, const std::optional<physics::Pose>& rest) {
  if (finite(now)) return now;
  return rest && finite(rest->rotation) ? rest->rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

float heading_of(glm::quat rotation) { return game::camera::euler_yxz(rotation).x; }

// Ground beside `centre`, `reach` away in the first of the ways that has
// some near the centre's height.
std::optional<glm::vec3> ground_beside(const game::play::Game& game, glm::vec3 centre, float heading, float reach,
                                       std::span<const float> ways, float turned) {
  for (const float way : ways) {
    const float h = heading + way + turned;
    const glm::vec3 at = centre + reach * glm::vec3(-std::sin(h), 0.0f, -std::cos(h));
    const std::optional<float> ground = game.ground_height(at + glm::vec3(0.0f, BESIDE_RISE, 0.0f));
    if (ground && std::fabs(*ground - centre.y) <= BESIDE_RISE) return glm::vec3(at.x, *ground, at.z);
  }
  return std::nullopt;
}

// Centimetres are enough to say where.
std::string place_text(glm::vec3 p) {
  const auto cm = [](float v) { return std::round(v * 100.0f) / 100.0f; };
  return text::format_vec3(cm(p.x), cm(p.y), cm(p.z));
}

void log_fall(std::string_view thing, glm::vec3 from, std::string_view how, glm::vec3 to) {
  log::warn(TARGET, "fall: {} fell off the map at {} and was {}, at {}", thing, place_text(from), how, place_text(to));
}

// Whether the entity stands where the physics last put it: a Transform
// moved since (a truck put down, a thing lifted) is a pose the physics
// knows nothing of yet, however its wheels and speed were a step ago.
bool in_line(const game::play::Game& game, game::play::Entity e) {
  const auto entry = game.physics->entity_bodies.find(e);
  const auto pose = game.transform_of(e);
  return entry != game.physics->entity_bodies.end() && pose && entry->second.translation == pose->first;
}

std::optional<float> body_speed(const game::play::Game& game, game::play::Entity e) {
  const auto entry = game.physics->entity_bodies.find(e);
  if (entry == game.physics->entity_bodies.end()) return std::nullopt;
  const std::optional<physics::BodyInfo> body = game.physics->body_info(entry->second.body);
  if (!body) return std::nullopt;
  return glm::length(body->linear_velocity);
}

void put_truck_back(PlayState& state, game::play::Entity truck, glm::vec3 from) {
  const bool stood = state.truck_watch.rest.has_value();
  const std::optional<physics::Pose>& to = stood ? state.truck_watch.rest : state.truck_start;
  if (!to) return;
  game::play::place_car(state.game.world, truck, to->translation, heading_of(to->rotation) * RAD_TO_DEG);
  const auto placed = state.game.transform_of(truck);
  const glm::vec3 put = placed ? placed->first : to->translation;
  log_fall("the truck", from, stood ? "put back where it last stood" : "put back where the map starts it", put);
}

void put_walker_back(PlayState& state, game::play::Entity walker, glm::vec3 from, glm::quat rotation) {
  game::play::Game& game = state.game;
  glm::vec3 put{0.0f};
  std::string_view how;
  const std::optional<physics::Pose>& truck = state.truck_watch.rest ? state.truck_watch.rest : state.truck_start;
  if (state.walker_watch.rest) {
    put = state.walker_watch.rest->translation;
    how = "put back where they last stood";
  } else if (truck) {
    // Beside the truck they can get back into; on its roof when it stands
    // where no ground is near.
    const float heading = heading_of(truck->rotation);
    const std::optional<glm::vec3> ground =
        ground_beside(game, truck->translation, heading, BESIDE_TRUCK, AROUND_TRUCK, 0.0f);
    put = ground ? *ground + glm::vec3(0.0f, 0.1f, 0.0f) : truck->translation + glm::vec3(0.0f, BESIDE_RISE, 0.0f);
    how = "put beside the truck";
  } else if (state.walker_start) {
    put = state.walker_start->translation;
    how = "put back where the map starts them";
  } else {
    return;
  }
  game.set_transform(walker, put, kept_turn(rotation, state.walker_watch.rest));
  log_fall("the player", from, how, put);
}

// Where the player last stood at rest, and how far beside it to set things
// down: the walker's place on foot (the truck's when they never stood), the
// truck's in it.
struct PlayerPlace {
  physics::Pose pose;
  float reach = 0.0f;
  std::span<const float> ways;
};

std::optional<PlayerPlace> player_place(const PlayState& state) {
  const std::optional<physics::Pose>& truck = state.truck_watch.rest ? state.truck_watch.rest : state.truck_start;
  if (walking_actor(state.game)) {
    if (state.walker_watch.rest) return PlayerPlace{*state.walker_watch.rest, BESIDE_WALKER, AROUND_WALKER};
    if (!state.game.truck() && state.walker_start)
      return PlayerPlace{*state.walker_start, BESIDE_WALKER, AROUND_WALKER};
  }
  if (truck) return PlayerPlace{*truck, BESIDE_TRUCK, AROUND_TRUCK};
  return std::nullopt;
}

std::string item_name(std::uint32_t id) {
  return id == gold::DETECTOR_ID ? std::string("the detector") : fmt::format("nugget {}", id);
}

}  // namespace

std::optional<float> fall_line(const game::play::Game& game) {
  const std::optional<float> lowest = game.physics->lowest_ground();
  if (!lowest) return std::nullopt;
  return *lowest - FALL_MARGIN;
}

std::optional<game::play::Entity> walking_actor(const game::play::Game& game) {
  if (game.walker) return game.on_foot ? std::optional(game.walker->entity) : std::nullopt;
  if (game.played && !game.played->car) return game.played->entity;
  return std::nullopt;
}

bool stands_at_rest(const game::play::Game& game, game::play::Entity walker, glm::vec3 at) {
  const auto entry = game.physics->entity_bodies.find(walker);
  if (entry == game.physics->entity_bodies.end() || entry->second.character != physics::CharacterState::grounded ||
      !in_line(game, walker))
    return false;
  const std::optional<float> ground = game.physics->ground_height(at + glm::vec3(0.0f, UNDERFOOT, 0.0f), walker);
  return ground && *ground >= at.y - UNDERFOOT;
}

bool truck_at_rest(const game::play::Game& game, game::play::Entity truck) {
  const physics::car::Car* car = game.world.get<physics::car::Car>(truck);
  if (!car || !in_line(game, truck)) return false;
  return std::all_of(car->vehicle.wheels.begin(), car->vehicle.wheels.end(),
                     [](const vehicle::WheelState& w) { return w.contact; });
}

void watch_item(FallWatch& watch, const game::play::Game& game, game::play::Entity item, const physics::Pose& now) {
  const std::optional<float> speed = body_speed(game, item);
  if (!speed || !(*speed < REST_SPEED) || !in_line(game, item)) {
    watch.slow_since.reset();
    return;
  }
  // Counted in steps: a frame that runs none must not count as a while.
  const std::uint64_t step = game.world.step();
  if (!watch.slow_since) watch.slow_since = step;
  if (step - *watch.slow_since >= REST_STEPS) watch.rest = now;
}

void catch_falls(PlayState& state) {
  game::play::Game& game = state.game;
  if (const std::optional<game::play::Entity> truck = game.truck()) {
    if (const auto pose = game.transform_of(*truck)) {
      if (fallen(state, pose->first)) {
        put_truck_back(state, *truck, pose->first);
      } else if (truck_at_rest(game, *truck)) {
        state.truck_watch.rest = physics::Pose{pose->second, pose->first};
      }
    }
  }
  const std::optional<game::play::Entity> walker = walking_actor(game);
  if (!walker) {
    // Back in the truck: where they stood before is no place to come back
    // to after getting out somewhere else.
    state.walker_watch = {};
    return;
  }
  const auto pose = game.transform_of(*walker);
  if (!pose) return;
  if (fallen(state, pose->first)) {
    put_walker_back(state, *walker, pose->first, pose->second);
  } else if (stands_at_rest(game, *walker, pose->first)) {
    state.walker_watch.rest = physics::Pose{pose->second, pose->first};
  }
}

void catch_item_fall(PlayState& state, PlacedItem& item, glm::vec3& p, glm::quat& rotation) {
  game::play::Game& game = state.game;
  if (fallen(state, p)) {
    const glm::vec3 from = p;
    if (item.watch.rest) {
      p = item.watch.rest->translation;
      rotation = item.watch.rest->rotation;
      game.set_transform(item.entity, p, rotation);
      log_fall(item_name(item.id), from, "put back where it last lay", p);
    } else if (const std::optional<PlayerPlace> player = player_place(state)) {
      // It never lay anywhere (put down in the air, or kept from a run
      // in which it fell): where the player can pick it up at once.
      // Each set down a way of its own, so that they don't land on each other.
      const float turned = 0.6f * static_cast<float>(state.set_down++ % 10);
      const glm::vec3 centre = player->pose.translation;
      const std::optional<glm::vec3> ground =
          ground_beside(game, centre, heading_of(player->pose.rotation), player->reach, player->ways, turned);
      p = ground ? *ground + glm::vec3(0.0f, 0.03f + item.size.y / 2.0f, 0.0f)
                 : centre + glm::vec3(0.0f, BESIDE_RISE, 0.0f);
      rotation = kept_turn(rotation, std::nullopt);
      game.set_transform(item.entity, p, rotation);
      log_fall(item_name(item.id), from, "set down beside the player", p);
    }
    // With no place known yet it goes on falling, and is put down once
    // there is one.
  } else {
    watch_item(item.watch, game, item.entity, physics::Pose{rotation, p});
  }
}

}  // namespace tarnwick::viewer::gameplay::play
