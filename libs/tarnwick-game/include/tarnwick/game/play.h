#pragma once
// Play: a scene's gameplay texts made into a running Game (its World with the
// six play systems, the placed actors bound to their scene instances, the
// bindings and the parts shared with the systems), the play frame, getting
// out of the truck and back in, and the helpers the play screen calls
// between frames, among them the game's log.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/base/shared_cell.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/game/animation.h"
#include "tarnwick/game/camera.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/game/ground.h"
#include "tarnwick/game/input.h"
#include "tarnwick/game/track.h"
#include "tarnwick/instances/instances.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/script/host.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::play {

using ecs::Entity;

// The gameplay text every played scene starts from.
inline constexpr std::string_view GAMEPLAY_NAME = "scene.game";
inline constexpr float GRAVITY = 9.81f;
// The log queue holds at most this many entries after each flush.
inline constexpr std::size_t LOG_QUEUE_LIMIT = 200;
// While the player drives, the walker waits this far above the truck.
inline constexpr float PARKED_HEIGHT = 120.0f;
// Carried actors that are not shown wait at this height.
inline constexpr float PUT_AWAY_HEIGHT = -900.0f;
inline constexpr float LOOK_PITCH_LIMIT = 1.5f;
// A car's mesh piece whose origin lies this close to a hub belongs to that
// wheel: it turns with the wheel within WHEEL_REACH, else it only steers.
inline constexpr float HUB_REACH = 0.06f;
inline constexpr float WHEEL_REACH = 0.012f;
// A spawned thing weighs at least this (kg).
inline constexpr float LEAST_THING_MASS = 0.01f;

// One line of the game's log, and whether it reports a problem.
struct LogEntry {
  std::string text;
  bool problem = false;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// A scene instance bound to an actor, and its matrix in the actor's frame
// (the wheel's frame for a wheel or hub piece).
struct Piece {
  std::uint32_t instance = 0;
  glm::mat4 offset{1.0f};
};

// What a piece is to its actor: a hub (steers and travels with its wheel),
// a wheel (also turns) or a piece of the body.
enum class PieceRole : std::uint8_t { hub = 0, wheel = 1, body = 2 };

struct Role {
  std::uint64_t wheel = 0;  // 0 front left, 1 front right, 2 rear left, 3 rear right
  PieceRole role = PieceRole::body;
  friend bool operator==(const Role&, const Role&) = default;
};

// The four wheels' matrices for drawing: per wheel the turning wheel, then
// the hub.
using WheelMatrices = std::array<glm::mat4, 8>;

// One spawned actor of the gameplay.
struct PlacedActor {
  std::vector<Piece> pieces;
  std::vector<Role> roles;  // one per piece
  std::optional<std::string> graph_path;  // the animation graph's name among the gameplay texts
  Entity entity;
  // What was last drawn, so that an actor at rest costs no instance writes.
  bool drawn = false;
  glm::mat4 last_drawn{1.0f};
  bool wheels_cached = false;
  WheelMatrices last_wheels{};
};

// Where carried actors are shown; written by the play screen each frame.
struct Held {
  bool shown = false;
  glm::vec3 position{0.0f};
  glm::quat rotation{0.0f, 0.0f, 0.0f, 0.0f};
};

// The actor the player plays: its camera offset (the actor file's `camera`
// line) and whether it is a car.
struct PlayedSlot {
  Entity entity;
  glm::vec3 camera_offset{0.0f};
  bool car = false;
};

// The truck's driver, who walks when the player gets out.
struct WalkerSlot {
  Entity entity;
  glm::vec3 camera_offset{0.0f};
};

// The play state of one scene. Plain data: the fields are the play screen's
// to read; the shared parts are also held by the systems of the World's
// schedule, so a Game moves freely.
struct Game {
  // Sets the scene's gameplay up, or gives every problem found, in order.
  // `instances` are read for the actors' bound pieces and the collision's
  // placements; `collision` is none for a scene without collision.
  static Expected<Game, std::vector<std::string>> create(const instances::SceneInstances& instances,
                                                         std::span<const asset::GameplayFile> gameplay,
                                                         const asset::SceneCollision* collision);
  // The bindings a game made from these files plays with, read without
  // making it; none when they can't be read (create then says why).
  static std::optional<input::Bindings> bindings_of(std::span<const asset::GameplayFile> gameplay);

  // One rendered frame: the input's actions, the fixed steps, the look
  // angle and camera mode, the log, the bound instances moved and the car
  // readout refreshed. The camera to show, or none (no played actor, or the
  // player flies the free camera).
  std::optional<camera::FrameCamera> frame(double dt, input::InputState& input, instances::SceneInstances& instances);

  // Moves the script problems and lines, the lap lines and the physics
  // world's messages into the log queue, keeping its newest 200 entries.
  void flush_log();

  // The player leaves the truck and walks as its driver; false (nothing
  // changed) on foot, while flying, or without a truck and driver.
  bool get_out();
  // The driver gets back in when within max_distance (metres, height
  // counted) of the truck; false otherwise, nothing changed.
  bool get_back_in(float max_distance);

  // Heights below the point: of the terrain, or of anything solid.
  std::optional<float> surface_height(glm::vec3 point) const;
  std::optional<float> ground_height(glm::vec3 point) const;

  // The entity's Transform, its scale kept; nothing for an entity without one.
  void set_transform(Entity entity, glm::vec3 translation, glm::quat rotation);
  std::optional<std::pair<glm::vec3, glm::quat>> transform_of(Entity entity) const;

  // A loose box of full lengths `size`, dynamic with at least 0.01 kg. A
  // size the physics world can't use gets its refusal at the next step.
  Entity spawn_thing(glm::vec3 position, glm::quat rotation, glm::vec3 size, float mass);

  // 2 without a played actor, 1 when it is the truck, 0 when it walks.
  std::uint8_t player_kind() const { return !played ? 2 : played->car ? 1 : 0; }
  // The truck, when the played actor is one.
  std::optional<Entity> truck() const;

  std::optional<drive::CarReadout> readout;
  world::World world;
  std::vector<PlacedActor> placed;
  std::vector<Entity> carried;
  input::Bindings bindings;
  std::vector<std::string> loaded_scripts;  // each once, in first-use order
  std::deque<LogEntry> log_queue;
  std::vector<animation::PoseForDrawing> draw_poses;  // filled by each frame, taken by the play screen
  Held held;
  camera::CameraRig camera_rig;
  std::optional<PlayedSlot> played;
  std::optional<WalkerSlot> walker;  // only with a truck and its driver
  SharedCell<script::host::ScriptHost> script_host;
  std::shared_ptr<physics::PhysicsWorld> physics;
  SharedCell<animation::Animations> animation;
  std::shared_ptr<float> drive_input = std::make_shared<float>(0.0f);  // 0..1, written before each frame
  std::shared_ptr<std::vector<std::string>> laps = std::make_shared<std::vector<std::string>>();
  double since_step = 0.0;  // frame time since a frame last ran a step
  std::shared_ptr<const track::Track> track;
  float look_pitch = 0.0f;  // rad, within [-1.5, 1.5]
  glm::vec3 viewer_point{0.0f};  // the app's camera, written before each frame
  // Actions pressed this frame besides the input's (a capture's presses):
  // added after the bindings are evaluated, emptied by the frame.
  std::vector<std::string> presses;
  bool on_foot = false;
  bool flying = false;

 private:
  Game() = default;
  void move_bound_instances(float fraction, instances::SceneInstances& instances);
  // The readout's part of the truck: the car's figures, its pose as drawn
  // and as the last step left it; the readout made when there is none.
  void refresh_car_readout(Entity truck, const glm::mat4& drawn);
};

// The matrices of a car's wheels `fraction` of a step after the step
// before: each wheel at its blended place and steer, its turn wound back
// from this step's.
WheelMatrices wheel_matrices(const drive::Wheels& wheels, float fraction);

// The ground-surface sources set-up hands the physics world: the track's
// surfaces, located from the answer before; the grid's cells (a code it
// doesn't know, or an empty grid, reads as asphalt).
using SurfaceSource = std::function<vehicle::GroundSurface(glm::vec3)>;
SurfaceSource track_surfaces(std::shared_ptr<const track::Track> track);
SurfaceSource grid_surfaces(std::shared_ptr<const ground::SurfaceGrid> grid);

// Puts a car at `position` (0.08 m above it) facing `yaw_degrees`, at rest,
// its running lap no longer counting; nothing without a Transform.
void place_car(world::World& world, Entity entity, glm::vec3 position, float yaw_degrees);

}  // namespace tarnwick::game::play

namespace tarnwick::game::animation {

// The actors to animate: the placed actors with a graph and pieces, each
// with the first of its pieces that has a skin (else its first piece).
std::vector<AnimatedActor> collect_animated(std::span<const play::PlacedActor> placed,
                                            std::span<const std::uint32_t> instance_skins);

// Binds the game's animated actors to their graphs, skeletons and clips and
// puts the result into the game's animation state; on failure that state
// stays as it was and every message is given.
Expected<void, std::vector<std::string>> start(play::Game& game, std::span<const asset::GameplayFile> gameplay,
                                               const SceneSkins& scene);

}  // namespace tarnwick::game::animation
