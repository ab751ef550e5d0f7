#include "tarnwick/game/play.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/game/actor.h"
#include "tarnwick/game/boarding.h"
#include "tarnwick/game/race.h"
#include "tarnwick/game/scene.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/vehicle/vehicle_spec.h"
#include "tarnwick/world/name.h"

namespace tarnwick::game::play {

namespace {

using physics::car::Car;
using world::transform::GlobalTransform;
using world::transform::Transform;

constexpr const char* HUB_NAMES[4] = {"front left", "front right", "rear left", "rear right"};

const asset::GameplayFile* find_text(std::span<const asset::GameplayFile> gameplay, std::string_view name) {
  for (const asset::GameplayFile& file : gameplay)
    if (file.name == name) return &file;
  return nullptr;
}

// File names come from the gameplay's own lines, of any length: messages
// quote an excerpt.
std::string file_error(std::string_view name, const FileError& error) {
  return fmt::format("{}: {}", excerpt(name), error.to_string());
}

std::string missing(std::string_view name) { return fmt::format("{}: missing from the scene's gameplay", excerpt(name)); }

physics::ActorCollider actor_collider(const actor::ColliderSpec& spec) {
  physics::ActorCollider c;
  if (const auto* box = std::get_if<actor::BoxShape>(&spec.shape)) {
    c.shape = physics::ActorShape::box;
    c.size = {box->sx, box->sy, box->sz};
  } else {
    const auto& capsule = std::get<actor::CapsuleShape>(spec.shape);
    c.shape = physics::ActorShape::capsule;
    c.size = {capsule.radius, capsule.height, 0.0f};
  }
  if (const auto* dynamic = std::get_if<actor::DynamicBody>(&spec.body)) {
    c.mode = physics::ActorMode::dynamic;
    c.mass = dynamic->mass;
  } else if (std::holds_alternative<actor::SensorBody>(spec.body)) {
    c.mode = physics::ActorMode::sensor;
  }
  c.at = {spec.at[0], spec.at[1], spec.at[2]};
  return c;
}

glm::mat4 to_mat4(const instances::Matrix& m) { return glm::make_mat4(m.data()); }

instances::Matrix to_matrix(const glm::mat4& m) {
  instances::Matrix out{};
  const float* p = glm::value_ptr(m);
  std::copy(p, p + 16, out.begin());
  return out;
}

// Element for element; a NaN anywhere counts as a difference.
bool same(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;
  return true;
}

// The hubs of a car in its own frame: front left, front right, rear left,
// rear right.
std::array<glm::vec3, 4> hubs_of(const vehicle::VehicleSpec& spec) {
  const float fx = spec.front.track * 0.5f, rx = spec.rear.track * 0.5f;
  return {glm::vec3(-fx, spec.front.radius, -spec.front.at), glm::vec3(fx, spec.front.radius, -spec.front.at),
          glm::vec3(-rx, spec.rear.radius, spec.rear.at), glm::vec3(rx, spec.rear.radius, spec.rear.at)};
}

// Whether the gameplay has a car: some actor file that is there and reads
// has a vehicle line. Nothing is reported here.
bool gameplay_has_car(const scene::GameplayFile& file, std::span<const asset::GameplayFile> gameplay) {
  for (const scene::ActorPlacement& placement : file.actors) {
    const asset::GameplayFile* text = find_text(gameplay, placement.file);
    if (!text) continue;
    auto parsed = actor::parse(text->text);
    if (parsed && parsed->vehicle) return true;
  }
  return false;
}

glm::quat yaw_rotation(float degrees) {
  const float h = degrees * vehicle::DEG_TO_RAD * 0.5f;
  return glm::quat(std::cos(h), 0.0f, std::sin(h), 0.0f);
}

}  // namespace

// ---- Ground-surface sources --------------------------------------------------

SurfaceSource track_surfaces(std::shared_ptr<const track::Track> track) {
  return [track = std::move(track), hint = std::optional<std::uint64_t>()](glm::vec3 p) mutable {
    const track::TrackLocation loc = track->locate({p.x, p.y, p.z}, hint);
    hint = loc.segment;
    return static_cast<vehicle::GroundSurface>(loc.surface);
  };
}

SurfaceSource grid_surfaces(std::shared_ptr<const ground::SurfaceGrid> grid) {
  return [grid = std::move(grid)](glm::vec3 p) {
    return static_cast<vehicle::GroundSurface>(grid->surface_at({p.x, p.y, p.z}));
  };
}

// ---- Set-up ----------------------------------------------------------------------

namespace {

// The input file's bindings, else the defaults for walking, and for driving
// when the scene has a car; a named input file that is missing or wrong is
// a problem.
input::Bindings read_bindings(const scene::GameplayFile& file, std::span<const asset::GameplayFile> gameplay,
                              std::vector<std::string>& problems) {
  const bool has_car = gameplay_has_car(file, gameplay);
  if (file.input) {
    if (const asset::GameplayFile* text = find_text(gameplay, *file.input)) {
      auto read = input::parse_bindings(text->text);
      if (read) return std::move(*read);
      problems.push_back(file_error(*file.input, read.error()));
    } else {
      problems.push_back(missing(*file.input));
    }
  }
  return input::default_bindings(has_car);
}

}  // namespace

std::optional<input::Bindings> Game::bindings_of(std::span<const asset::GameplayFile> gameplay) {
  const asset::GameplayFile* game_text = find_text(gameplay, GAMEPLAY_NAME);
  if (!game_text) return std::nullopt;
  auto parsed_game = scene::parse_gameplay_file(game_text->text);
  if (!parsed_game) return std::nullopt;
  std::vector<std::string> problems;
  input::Bindings bindings = read_bindings(*parsed_game, gameplay, problems);
  if (!problems.empty()) return std::nullopt;
  return bindings;
}

Expected<Game, std::vector<std::string>> Game::create(const instances::SceneInstances& instances,
                                                      std::span<const asset::GameplayFile> gameplay,
                                                      const asset::SceneCollision* collision) {
  // 1. and 2. Without a readable gameplay file nothing else is read.
  const asset::GameplayFile* game_text = find_text(gameplay, GAMEPLAY_NAME);
  if (!game_text) return unexpected(std::vector<std::string>{fmt::format("the scene's gameplay has no {}", GAMEPLAY_NAME)});
  auto parsed_game = scene::parse_gameplay_file(game_text->text);
  if (!parsed_game) return unexpected(std::vector<std::string>{file_error(GAMEPLAY_NAME, parsed_game.error())});
  const scene::GameplayFile& file = *parsed_game;

  // 3. From here on every problem is collected.
  std::vector<std::string> problems;
  Game game;

  // 4. and 5. Bindings.
  game.bindings = read_bindings(file, gameplay, problems);

  // 6. Track.
  if (file.track) {
    if (const asset::GameplayFile* text = find_text(gameplay, *file.track)) {
      auto read = track::parse(text->text);
      if (read) {
        game.track = std::make_shared<const track::Track>(std::move(*read));
      } else {
        problems.push_back(file_error(*file.track, read.error()));
      }
    } else {
      problems.push_back(missing(*file.track));
    }
  }

  // 7. to 11. The script host and the physics world with its ground.
  game.script_host = SharedCell<script::host::ScriptHost>::make();
  game.animation = SharedCell<animation::Animations>::make();
  game.physics = std::make_shared<physics::PhysicsWorld>();
  physics::PhysicsWorld& physics = *game.physics;
  if (game.track) physics.set_ground_surfaces(track_surfaces(game.track));
  std::shared_ptr<const ground::SurfaceGrid> grid;
  if (file.surfaces) {
    if (const asset::GameplayFile* text = find_text(gameplay, *file.surfaces)) {
      auto read = ground::parse_surfaces_grid(text->text);
      if (read) {
        grid = std::make_shared<const ground::SurfaceGrid>(std::move(*read));
        physics.set_ground_surfaces(grid_surfaces(grid));
      } else {
        problems.push_back(file_error(*file.surfaces, read.error()));
      }
    } else {
      problems.push_back(missing(*file.surfaces));
    }
  }
  if (collision) physics.add_scene_collision(*collision, instances);
  for (const scene::Blocker& b : file.blockers)
    physics::add_blockers(physics, {b.x, b.y, b.z}, {b.sx, b.sy, b.sz}, b.yaw * vehicle::DEG_TO_RAD);

  // 12. and 13. The World and the actors.
  world::World& world = game.world;
  bool paired = false;
  std::size_t count = 0;
  for (const scene::ActorPlacement& placement : file.actors) {
    ++count;
    const std::string label = fmt::format("{}: actor {} ({})", GAMEPLAY_NAME, count, excerpt(placement.file));
    const asset::GameplayFile* actor_text = find_text(gameplay, placement.file);
    if (!actor_text) {
      problems.push_back(fmt::format("{}: missing from the scene's gameplay", label));
      continue;
    }
    auto parsed_actor = actor::parse(actor_text->text);
    if (!parsed_actor) {
      problems.push_back(file_error(placement.file, parsed_actor.error()));
      continue;
    }
    const actor::ActorFile& a = *parsed_actor;
    const auto resolve = [&](std::string_view path) { return text::resolve_path(placement.file, path); };

    Transform pose;
    pose.rotation = yaw_rotation(placement.yaw);
    pose.translation = {placement.x, placement.y, placement.z};
    const Entity entity = world.spawn(world::name::Name(a.name), pose);

    if (!a.script) {
      if (!placement.properties.empty())
        problems.push_back(fmt::format("{}: {} has no script, so no properties", label, excerpt(placement.file)));
    } else {
      const std::string script_path = resolve(*a.script);
      script::host::Script script(script_path);
      for (const actor::ActorProperty& property : a.properties) script.properties[property.name] = property.value;
      for (const auto& [name, value] : placement.properties) {
        const auto declared = std::find_if(a.properties.begin(), a.properties.end(),
                                           [&wanted = name](const actor::ActorProperty& p) { return p.name == wanted; });
        if (declared == a.properties.end()) {
          problems.push_back(fmt::format("{}: {} has no property `{}`", label, excerpt(placement.file), excerpt(name)));
          continue;
        }
        auto read = actor::parse_property_text(declared->kind, value);
        if (!read) {
          problems.push_back(fmt::format("{}: `{}`: {}", label, excerpt(name), read.error()));
          continue;
        }
        script.properties[name] = std::move(*read);
      }
      if (std::find(game.loaded_scripts.begin(), game.loaded_scripts.end(), script_path) ==
          game.loaded_scripts.end()) {
        if (const asset::GameplayFile* source = find_text(gameplay, script_path)) {
          auto host = game.script_host.borrow();
          auto loaded = script::host::build_script_host(*host, script_path, source->text);
          if (!loaded) problems.push_back(loaded.error().text);
        } else {
          problems.push_back(
              fmt::format("{}: its script {} is missing from the scene's gameplay", excerpt(placement.file),
                          excerpt(script_path)));
        }
        game.loaded_scripts.push_back(script_path);
      }
      world.insert(entity, std::move(script));
    }

    if (a.collider) world.insert(entity, actor_collider(*a.collider));
    if (a.character) world.insert(entity, physics::Character{a.character->radius, a.character->height});
    if (a.camera) world.insert(entity, world::input::Played{});

    std::optional<std::array<glm::vec3, 4>> hubs;
    if (a.vehicle) {
      const std::string vehicle_path = resolve(a.vehicle->path);
      if (const asset::GameplayFile* source = find_text(gameplay, vehicle_path)) {
        auto spec = vehicle::spec::parse(source->text);
        if (spec) {
          hubs = hubs_of(*spec);
          Car car(vehicle::Vehicle(std::move(*spec), GRAVITY));
          car.driver.automatic = !a.vehicle->manual;
          drive::Wheels wheels(car);
          world.insert(entity, std::move(wheels));
          world.insert(entity, std::move(car));
          if (game.track) world.insert(entity, race::Lap(*game.track));
        } else {
          problems.push_back(fmt::format("{}: {}", excerpt(vehicle_path), spec.error().to_string()));
        }
      } else {
        problems.push_back(
            fmt::format("{}: its vehicle {} is missing from the scene's gameplay", excerpt(placement.file),
                        excerpt(vehicle_path)));
      }
    }
    if (a.carried) game.carried.push_back(entity);

    if (a.camera) {
      const glm::vec3 offset{(*a.camera)[0], (*a.camera)[1], (*a.camera)[2]};
      // An actor with a vehicle line is a car even when its vehicle failed:
      // that failure is reported already, and its driver is no second camera.
      const bool car = a.vehicle.has_value();
      if (!game.played) {
        game.played = PlayedSlot{entity, offset, car};
      } else if (!paired && game.played->car != car) {
        // A truck and its driver: the truck is played, the driver waits.
        if (car) {
          game.walker = WalkerSlot{game.played->entity, game.played->camera_offset};
          game.played = PlayedSlot{entity, offset, true};
        } else {
          game.walker = WalkerSlot{entity, offset};
        }
        paired = true;
      } else {
        problems.push_back(fmt::format(
            "{}: only one actor can have a camera, or a car and its driver, and there is one already", label));
      }
    }

    PlacedActor placed;
    placed.entity = entity;
    if (placement.instances) {
      const glm::mat4 actor_frame = glm::inverse(pose.local_matrix());
      std::array<bool, 4> wheel_found{};
      for (std::uint32_t k = placement.instances->first; k < placement.instances->second; ++k) {
        const std::optional<instances::Matrix> m = instances.transform(k);
        if (!m) {
          problems.push_back(fmt::format("{}: the scene has no instance {}", label, k));
          break;
        }
        const glm::mat4 r = actor_frame * to_mat4(*m);
        Piece piece{k, r};
        Role role;
        if (hubs) {
          const glm::vec3 origin(r[3]);
          for (std::uint64_t w = 0; w < 4; ++w) {
            const float d = glm::distance(origin, (*hubs)[w]);
            if (!(d < HUB_REACH)) continue;
            piece.offset = glm::translate(glm::mat4(1.0f), -(*hubs)[w]) * r;
            role = Role{w, d < WHEEL_REACH ? PieceRole::wheel : PieceRole::hub};
            if (role.role == PieceRole::wheel) wheel_found[w] = true;
            break;
          }
        }
        placed.pieces.push_back(piece);
        placed.roles.push_back(role);
      }
      if (hubs) {
        for (std::size_t w = 0; w < 4; ++w) {
          if (wheel_found[w]) continue;
          const glm::vec3 hub = (*hubs)[w];
          problems.push_back(fmt::format(
              "{}: its mesh has no piece with its origin at the {} hub, {} {} {}: a car's wheels are pieces of its "
              "mesh, each with its own origin at its middle",
              label, HUB_NAMES[w], text::format_number(hub.x), text::format_number(hub.y),
              text::format_number(hub.z)));
        }
      }
    }
    if (a.animation) placed.graph_path = resolve(*a.animation);
    game.placed.push_back(std::move(placed));
  }

  // 14. All or nothing.
  if (!problems.empty()) return unexpected(std::move(problems));

  // 15. The schedule.
  script::host::add_host_system(world.schedule(), 0, "scripts", game.script_host);
  std::optional<Entity> truck;
  if (game.played && game.played->car) truck = game.played->entity;
  drive::add_system(world, drive::driving_state(game.drive_input, truck, game.track, grid));
  physics::add_system(world, game.physics);
  race::add_system(world, race::RacingState{game.laps, game.track, grid != nullptr});
  world.schedule().add_system(2, "animation", [animations = game.animation](world::World& w) {
    animation_system(w, animations);
  });
  world.schedule().add_system(2, "touches", touches_system);

  // 16. With a truck and its driver the player starts in the truck.
  if (game.walker) world.insert(game.walker->entity, world::input::Idle{});

  // 17.
  for (std::string& message : physics.messages) game.log_queue.push_back(LogEntry{std::move(message), true});
  physics.messages.clear();
  return game;
}

std::optional<Entity> Game::truck() const {
  if (played && played->car) return played->entity;
  return std::nullopt;
}

// ---- The frame ----------------------------------------------------------------------

WheelMatrices wheel_matrices(const drive::Wheels& wheels, float fraction) {
  WheelMatrices out{};
  const glm::vec3 up(0.0f, 1.0f, 0.0f), across(1.0f, 0.0f, 0.0f);
  for (std::size_t w = 0; w < 4; ++w) {
    const drive::WheelPose& p = wheels.previous[w];
    const drive::WheelPose& c = wheels.current[w];
    const glm::vec3 position = p.offset + (c.offset - p.offset) * fraction;
    const float steer = p.steer + (c.steer - p.steer) * fraction;
    const float spin = c.spin - c.spin_rate * (1.0f - fraction) / 60.0f;
    const glm::mat4 hub = glm::rotate(glm::translate(glm::mat4(1.0f), position), -steer, up);
    out[2 * w] = glm::rotate(hub, -spin, across);
    out[2 * w + 1] = hub;
  }
  return out;
}

std::optional<camera::FrameCamera> Game::frame(double dt, input::InputState& input,
                                               instances::SceneInstances& instances) {
  // 1. to 3. The frame's actions. A frame time the world doesn't count
  // (not a positive number) doesn't count here either, so that it can't
  // spoil the look angle.
  if (std::isfinite(dt) && dt > 0.0) since_step += dt;
  world::Actions actions = bindings.evaluate(input, static_cast<float>(since_step));
  for (std::string& action : presses) actions.pressed.insert(std::move(action));
  presses.clear();
  if (std::isfinite(viewer_point.x) && std::isfinite(viewer_point.y) && std::isfinite(viewer_point.z))
    actions.viewer = viewer_point;
  const bool flying_now = flying && played.has_value();
  actions.flying = flying_now;

  // 4. While the player drives, the walker waits above the truck.
  if (!on_foot && walker && played) {
    if (const Transform* t = world.get<Transform>(played->entity)) {
      const glm::vec3 parked = t->translation + glm::vec3(0.0f, PARKED_HEIGHT, 0.0f);
      if (Transform* w = world.get<Transform>(walker->entity)) w->translation = parked;
      physics->teleport(walker->entity, parked);
    }
  }

  // 5. Carried actors are shown where they are held, or put away.
  for (const Entity e : carried) {
    Transform* t = world.get<Transform>(e);
    if (!t) continue;
    if (held.shown) {
      t->rotation = held.rotation;
      t->translation = held.position;
    } else {
      t->translation.y = PUT_AWAY_HEIGHT;
    }
  }

  // 6. to 8.
  const world::AdvanceResult stepped = world.advance(dt, actions);
  input.clear_pressed();
  animation.borrow()->evaluate_poses(stepped.fraction, world, actions.viewer, draw_poses);

  // 9. and 10. The look angle moves every frame and is kept at frames that
  // stepped.
  const float look_up = flying_now ? 0.0f : actions.value("look_up");
  const float pitch =
      std::clamp(static_cast<float>(since_step) * look_up + look_pitch, -LOOK_PITCH_LIMIT, LOOK_PITCH_LIMIT);
  if (stepped.steps > 0) {
    input.clear_motion();
    since_step = 0.0;
    look_pitch = pitch;
  }

  // 11. to 13.
  if (actions.is_pressed("camera")) camera_rig.mode = camera::next_mode(camera_rig.mode);
  flush_log();
  move_bound_instances(stepped.fraction, instances);

  // 14. The camera and the readout.
  if (flying_now) {
    readout.reset();
    return std::nullopt;
  }
  std::optional<Entity> followed;
  bool followed_car = false;
  glm::vec3 offset(0.0f);
  if (on_foot) {
    if (walker) followed = walker->entity, offset = walker->camera_offset;
  } else if (played) {
    followed = played->entity, offset = played->camera_offset, followed_car = played->car;
  }
  if (!followed) return std::nullopt;
  const GlobalTransform* global = world.get<GlobalTransform>(*followed);
  if (!global) return std::nullopt;
  const glm::mat4 w = global->interpolate(stepped.fraction);
  if (!followed_car) {
    const camera::FrameCamera view = camera::walking_camera(offset, w, pitch);
    if (on_foot) {
      // The truck left standing still moves: it settles, creeps, is pushed
      // or rolls away, and what rides in its tray goes with it. So its part
      // of the readout follows it while the player walks too.
      if (played && played->car) {
        if (const GlobalTransform* truck = world.get<GlobalTransform>(played->entity))
          refresh_car_readout(played->entity, truck->interpolate(stepped.fraction));
      }
      if (readout) {
        const glm::quat rotation = glm::quat_cast(glm::mat3(w));
        drive::refresh_on_foot(*readout, glm::vec3(w[3]), camera::euler_yxz(rotation).x);
      }
    }
    return view;
  }
  const Car* car = world.get<Car>(*followed);
  if (!car) return std::nullopt;
  camera::fit_rig(camera_rig, car->vehicle.spec);
  const physics::PhysicsWorld& ground = *physics;
  const camera::FrameCamera view =
      camera::car_camera(camera_rig, w, car->vehicle.readout.speed,
                         camera::car_camera_input(actions, static_cast<float>(dt)), static_cast<float>(dt),
                         [&ground](glm::vec3 p) { return ground.surface_height(p); });
  refresh_car_readout(*followed, w);
  return view;
}

void Game::refresh_car_readout(Entity truck, const glm::mat4& drawn) {
  const Car* car = world.get<Car>(truck);
  if (!car) return;
  if (!readout) readout = drive::new_readout(track ? track->name : std::string(), camera_rig.mode);
  drive::refresh_from_car(*readout, *car, drawn, camera_rig.mode, world.get<race::Lap>(truck));
  if (const Transform* stepped = world.get<Transform>(truck)) {
    readout->step_position = stepped->translation;
    readout->step_rotation = stepped->rotation;
  }
}

void Game::move_bound_instances(float fraction, instances::SceneInstances& instances) {
  for (PlacedActor& actor : placed) {
    const GlobalTransform* global = world.get<GlobalTransform>(actor.entity);
    if (!global) continue;
    const glm::mat4 w = global->interpolate(fraction);

    std::optional<WheelMatrices> wheels;
    const bool has_wheel_pieces = std::any_of(actor.roles.begin(), actor.roles.end(),
                                              [](const Role& r) { return r.role != PieceRole::body; });
    if (has_wheel_pieces) {
      if (const drive::Wheels* poses = world.get<drive::Wheels>(actor.entity))
        wheels = wheel_matrices(*poses, fraction);
    }

    const bool moved = !actor.drawn || !same(w, actor.last_drawn);
    bool wheels_changed = false;
    if (wheels) {
      wheels_changed = !actor.wheels_cached;
      for (std::size_t i = 0; i < wheels->size() && !wheels_changed; ++i)
        wheels_changed = !same((*wheels)[i], actor.last_wheels[i]);
    } else {
      wheels_changed = actor.wheels_cached;
    }
    if (!moved && !wheels_changed) continue;

    for (std::size_t i = 0; i < actor.pieces.size(); ++i) {
      const Piece& piece = actor.pieces[i];
      const Role& role = actor.roles[i];
      glm::mat4 m;
      if (wheels && role.role == PieceRole::wheel) {
        m = w * (*wheels)[2 * role.wheel] * piece.offset;
      } else if (wheels && role.role == PieceRole::hub) {
        m = w * (*wheels)[2 * role.wheel + 1] * piece.offset;
      } else if (moved) {
        m = w * piece.offset;
      } else {
        continue;
      }
      instances.set_transform(piece.instance, to_matrix(m), false);
    }
    actor.drawn = true;
    actor.last_drawn = w;
    actor.wheels_cached = wheels.has_value();
    if (wheels) actor.last_wheels = *wheels;
  }
}

// ---- Between frames ----------------------------------------------------------------

void Game::flush_log() {
  const auto name_of = [this](std::optional<Entity> actor) -> std::string {
    if (!actor) return {};
    const auto* name = world.get<world::name::Name>(*actor);
    return name ? excerpt(name->view()) : std::string();
  };
  std::uint64_t dropped = 0;
  {
    auto host = script_host.borrow();
    for (script::host::ScriptProblem& problem : host->problems) {
      if (problem.step) {
        log_queue.push_back(
            LogEntry{fmt::format("step {}, {}: {}", *problem.step, name_of(problem.actor), problem.text), true});
      } else {
        log_queue.push_back(LogEntry{std::move(problem.text), true});
      }
    }
    host->problems.clear();
    for (const script::host::ScriptLogLine& line : host->log_lines)
      log_queue.push_back(LogEntry{fmt::format("{}: {}", name_of(line.actor), line.text), false});
    host->log_lines.clear();
    dropped = std::exchange(host->dropped_lines, 0);
  }
  for (std::string& line : *laps) log_queue.push_back(LogEntry{std::move(line), false});
  laps->clear();
  for (std::string& message : physics->messages) log_queue.push_back(LogEntry{std::move(message), true});
  physics->messages.clear();
  if (dropped != 0) log_queue.push_back(LogEntry{fmt::format("{} more lines dropped", dropped), true});
  while (log_queue.size() > LOG_QUEUE_LIMIT) log_queue.pop_front();
}

bool Game::get_out() {
  if (on_foot || flying || !played || !walker) return false;
  if (!boarding::get_out(world, *physics, played->entity, walker->entity)) return false;
  on_foot = true;
  look_pitch = 0.0f;
  return true;
}

bool Game::get_back_in(float max_distance) {
  if (!on_foot || !played || !walker) return false;
  if (!boarding::get_back_in(world, played->entity, walker->entity, max_distance)) return false;
  on_foot = false;
  return true;
}

std::optional<float> Game::surface_height(glm::vec3 point) const { return physics->surface_height(point); }
std::optional<float> Game::ground_height(glm::vec3 point) const { return physics->ground_height(point); }

void Game::set_transform(Entity entity, glm::vec3 translation, glm::quat rotation) {
  if (Transform* t = world.get<Transform>(entity)) {
    t->translation = translation;
    t->rotation = rotation;
  }
}

std::optional<std::pair<glm::vec3, glm::quat>> Game::transform_of(Entity entity) const {
  const Transform* t = world.get<Transform>(entity);
  if (!t) return std::nullopt;
  return std::pair{t->translation, t->rotation};
}

Entity Game::spawn_thing(glm::vec3 position, glm::quat rotation, glm::vec3 size, float mass) {
  Transform pose;
  pose.rotation = rotation;
  pose.translation = position;
  physics::ActorCollider box;
  box.shape = physics::ActorShape::box;
  box.size = size;
  box.mode = physics::ActorMode::dynamic;
  // fmax: a mass that is not a number weighs the least too.
  box.mass = std::fmax(mass, LEAST_THING_MASS);
  return world.spawn(world::name::Name("thing"), pose, box);
}

void place_car(world::World& world, Entity entity, glm::vec3 position, float yaw_degrees) {
  boarding::place_car(world, entity, position, yaw_degrees);
}

}  // namespace tarnwick::game::play

namespace tarnwick::game::animation {

std::vector<AnimatedActor> collect_animated(std::span<const play::PlacedActor> placed,
                                            std::span<const std::uint32_t> instance_skins) {
  std::vector<AnimatedActor> out;
  for (const play::PlacedActor& actor : placed) {
    if (!actor.graph_path || actor.pieces.empty()) continue;
    std::uint32_t instance = actor.pieces.front().instance;
    for (const play::Piece& piece : actor.pieces) {
      if (piece.instance < instance_skins.size() && instance_skins[piece.instance] != asset::NO_SKIN) {
        instance = piece.instance;
        break;
      }
    }
    out.push_back(AnimatedActor{*actor.graph_path, actor.entity, instance});
  }
  return out;
}

Expected<void, std::vector<std::string>> start(play::Game& game, std::span<const asset::GameplayFile> gameplay,
                                               const SceneSkins& scene) {
  const std::vector<AnimatedActor> actors = collect_animated(game.placed, scene.instance_skins);
  auto bound = bind_graphs(gameplay, scene, actors);
  if (!bound) return unexpected(std::move(bound).error());
  *game.animation.borrow() = std::move(*bound);
  return {};
}

}  // namespace tarnwick::game::animation
