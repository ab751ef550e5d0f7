#pragma once
// Animated actors: each bound at play start to its graph file, its scene
// skeleton and the scene clips its graph declares, then advanced every
// fixed step (script requests, the walk speed, notifies back to scripts)
// and evaluated into joint matrices for drawing, less often the farther it
// stands from the viewer.

#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnwick/anim/clip.h"
#include "tarnwick/anim/graph.h"
#include "tarnwick/anim/pose.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/base/shared_cell.h"
#include "tarnwick/ecs/entity.h"
#include "tarnwick/script/host.h"

namespace tarnwick::world {
class World;
}

namespace tarnwick::game::animation {

using ecs::Entity;

// The step the graphs advance by.
inline constexpr float STEP_SECONDS = 1.0f / 60.0f;

// Distances from the viewer, in metres, past which a pose is evaluated only
// every 2nd, 4th and 8th frame.
inline constexpr float EVERY_FRAME_WITHIN = 15.0f;
inline constexpr float EVERY_2ND_WITHIN = 40.0f;
inline constexpr float EVERY_4TH_WITHIN = 90.0f;

// One actor to animate.
struct AnimatedActor {
  std::string graph;       // the graph file's name among the gameplay texts
  Entity entity;
  std::uint32_t instance;  // the scene instance whose skin it moves
};

// The scene's skins and clips, read only.
struct SceneSkins {
  std::span<const asset::Skeleton> skeletons;
  std::span<const asset::Clip> clips;
  std::span<const std::uint32_t> skins;           // per skin its skeleton
  std::span<const std::uint32_t> instance_skins;  // per instance its skin, or asset::NO_SKIN
};

struct AnimationRecord {
  anim::Animator animator;  // owns the actor's graph
  anim::Pose rest_pose;
  anim::Pose pose;                 // written by evaluation
  std::vector<glm::mat4> matrices;  // of the last evaluation, one per joint
  Entity entity;
  std::shared_ptr<const asset::Skeleton> skeleton;  // one copy per scene skeleton
  std::shared_ptr<const anim::ClipSet> clips;       // one per graph file and skeleton
  std::uint32_t skin = 0;                           // names the skinned instance to draw
  std::uint32_t frames_since_evaluation = std::numeric_limits<std::uint32_t>::max();
  bool has_speed = false;  // the graph declares a `speed` parameter
};

// A pose for the renderer's skinning.
struct PoseForDrawing {
  std::uint32_t skin = 0;
  std::vector<glm::mat4> matrices;
};

// A notify an actor's graph passed in a step.
struct Notified {
  Entity entity;
  std::string event;
  friend bool operator==(const Notified&, const Notified&) = default;
};

class Animations {
 public:
  std::vector<AnimationRecord> records;  // in binding order
  std::unordered_map<Entity, std::size_t> positions;

  AnimationRecord* find(Entity entity);

  // Applies the scripts' requests in order: a finite value sets the first
  // parameter of its name, a state name with a finite fade asks the
  // animator for that state. Requests for actors without a record, names
  // the graph lacks and values that are not finite change nothing.
  void apply_requests(std::span<const script::host::AnimRequest> requests);

  // Advances every record one fixed step: an actor with a `speed` parameter
  // and a Walk takes the walk's length as its speed first. The notifies
  // passed go to `out`, in order.
  void update(world::World& world, std::vector<Notified>& out);

  // Evaluates the records due this frame `fraction` of a step ahead and
  // appends their poses to `out`: every frame within 15 m of the viewer,
  // else every 2nd, 4th or 8th frame by distance; an actor without a world
  // matrix every frame, and every actor on its first frame.
  void evaluate_poses(float fraction, const world::World& world, glm::vec3 viewer, std::vector<PoseForDrawing>& out);
};

// Binds every actor to its graph, skeleton and clips; when anything is
// missing, every message in the order found and no records at all.
Expected<Animations, std::vector<std::string>> bind_graphs(std::span<const asset::GameplayFile> gameplay,
                                                           const SceneSkins& scene,
                                                           std::span<const AnimatedActor> actors);

}  // namespace tarnwick::game::animation

namespace tarnwick::game::play {

// The "animation" system of the third stage: applies the animation requests
// the scripts sent in this step's first stage, advances every record one
// step and sends each notify to its actor as an "anim" script event, whose
// handler runs in the next step.
void animation_system(world::World& world, const SharedCell<animation::Animations>& animations);

// The "touches" system of the third stage: each sensor touch the physics
// step sent in this step, in order, becomes an "enter" or "exit" script
// event for the sensor's entity with the other entity as its argument.
void touches_system(world::World& world);

}  // namespace tarnwick::game::play
