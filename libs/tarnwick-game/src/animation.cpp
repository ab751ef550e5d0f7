#include "tarnwick/game/animation.h"

#include <fmt/format.h>

#include <cmath>
#include <glm/geometric.hpp>
#include <map>
#include <utility>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/physics/physics_world.h"
#include "tarnwick/world/transform.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::animation {

namespace {

const asset::GameplayFile* gameplay_text(std::span<const asset::GameplayFile> gameplay, std::string_view name) {
  for (const asset::GameplayFile& file : gameplay)
    if (file.name == name) return &file;
  return nullptr;
}

// The skeleton index behind an instance, or none when the instance has no
// skin or the tables point past one another.
std::optional<std::uint32_t> skeleton_of(const SceneSkins& scene, std::uint32_t instance, std::uint32_t& skin) {
  if (instance >= scene.instance_skins.size()) return std::nullopt;
  skin = scene.instance_skins[instance];
  if (skin == asset::NO_SKIN || skin >= scene.skins.size()) return std::nullopt;
  const std::uint32_t skeleton = scene.skins[skin];
  if (skeleton >= scene.skeletons.size()) return std::nullopt;
  return skeleton;
}

std::shared_ptr<const anim::ClipSet> make_clip_set(const anim::Graph& graph, const std::string& graph_name,
                                                   std::uint32_t skeleton, std::span<const asset::Clip> clips,
                                                   std::vector<std::string>& messages) {
  std::vector<std::pair<std::string, asset::Clip>> found;
  for (const anim::graph::ClipDecl& decl : graph.clips) {
    const std::string scene_name = graph_name + ":" + decl.name;
    const asset::Clip* match = nullptr;
    for (const asset::Clip& clip : clips) {
      if (clip.skeleton == skeleton && clip.name == scene_name) {
        match = &clip;
        break;
      }
    }
    if (match != nullptr) {
      found.emplace_back(decl.name, *match);
    } else {
      messages.push_back(
          fmt::format("{}: the scene has no clip `{}` for this skeleton", excerpt(graph_name), excerpt(decl.name)));
    }
  }
  return std::make_shared<const anim::ClipSet>(std::move(found));
}

}  // namespace

Expected<Animations, std::vector<std::string>> bind_graphs(std::span<const asset::GameplayFile> gameplay,
                                                           const SceneSkins& scene,
                                                           std::span<const AnimatedActor> actors) {
  Animations out;
  std::vector<std::string> messages;
  std::map<std::uint32_t, std::shared_ptr<const asset::Skeleton>> skeletons;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const anim::ClipSet>> clip_sets;

  for (const AnimatedActor& actor : actors) {
    const asset::GameplayFile* file = gameplay_text(gameplay, actor.graph);
    if (file == nullptr) {
      messages.push_back(fmt::format("{}: missing from the scene's gameplay", excerpt(actor.graph)));
      continue;
    }
    auto graph = anim::graph::parse(file->text);
    if (!graph) {
      messages.push_back(fmt::format("{}: {}", excerpt(actor.graph), graph.error()));
      continue;
    }
    std::uint32_t skin = asset::NO_SKIN;
    const auto skeleton_index = skeleton_of(scene, actor.instance, skin);
    if (!skeleton_index) {
      messages.push_back(
          fmt::format("{}: the actor's mesh has no skeleton: is it animated in the scene?", excerpt(actor.graph)));
      continue;
    }

    auto& skeleton = skeletons[*skeleton_index];
    if (!skeleton) skeleton = std::make_shared<const asset::Skeleton>(scene.skeletons[*skeleton_index]);

    auto& clips = clip_sets[{actor.graph, *skeleton_index}];
    if (!clips) clips = make_clip_set(*graph, actor.graph, *skeleton_index, scene.clips, messages);
    bool complete = true;
    for (const anim::graph::ClipDecl& decl : graph->clips) complete = complete && clips->find(decl.name) != nullptr;
    if (!complete) continue;  // its message came when the set was made

    const bool has_speed = graph->param("speed") != nullptr;
    const std::size_t joints = skeleton->joints.size();
    anim::Pose rest = anim::Pose::from_skeleton(*skeleton);
    AnimationRecord record{anim::Animator(std::move(*graph), joints), rest, rest, {}, actor.entity, skeleton, clips,
                           skin, std::numeric_limits<std::uint32_t>::max(), has_speed};
    record.matrices.reserve(joints);
    out.positions[actor.entity] = out.records.size();
    out.records.push_back(std::move(record));
  }
  if (!messages.empty()) return unexpected(std::move(messages));
  return out;
}

AnimationRecord* Animations::find(Entity entity) {
  auto it = positions.find(entity);
  return it == positions.end() ? nullptr : &records[it->second];
}

void Animations::apply_requests(std::span<const script::host::AnimRequest> requests) {
  using script::host::AnimRequest;
  for (const AnimRequest& request : requests) {
    AnimationRecord* record = find(request.actor);
    if (record == nullptr) continue;
    if (const auto* set = std::get_if<AnimRequest::Set>(&request.request)) {
      if (std::isfinite(set->value)) record->animator.set_value(set->param, set->value);
    } else if (const auto* play = std::get_if<AnimRequest::Play>(&request.request)) {
      // An endless or NaN fade would hold the old pose for ever.
      if (std::isfinite(play->fade)) record->animator.play(play->state, play->fade);
    }
  }
}

void Animations::update(world::World& world, std::vector<Notified>& out) {
  for (AnimationRecord& record : records) {
    if (record.has_speed) {
      if (const auto* walk = world.get<world::transform::Walk>(record.entity)) {
        const float length = std::sqrt(walk->x * walk->x + walk->y * walk->y + walk->z * walk->z);
        if (std::isfinite(length)) record.animator.set_value("speed", length);
      }
    }
    for (std::string& event : anim::graph::update(record.animator, STEP_SECONDS, *record.clips))
      out.push_back(Notified{record.entity, std::move(event)});
  }
}

void Animations::evaluate_poses(float fraction, const world::World& world, glm::vec3 viewer,
                                std::vector<PoseForDrawing>& out) {
  for (AnimationRecord& record : records) {
    bool due = true;
    if (const auto* global = world.get<world::transform::GlobalTransform>(record.entity)) {
      const float d = glm::distance(viewer, glm::vec3(global->current[3]));
      if (!(d < EVERY_FRAME_WITHIN)) {
        const std::uint32_t every = d < EVERY_2ND_WITHIN ? 2 : d < EVERY_4TH_WITHIN ? 4 : 8;  // NaN: 8
        if (record.frames_since_evaluation != std::numeric_limits<std::uint32_t>::max())
          ++record.frames_since_evaluation;
        due = record.frames_since_evaluation >= every;
      }
    }
    if (!due) continue;
    record.frames_since_evaluation = 0;
    anim::graph::evaluate(record.animator, *record.clips, record.rest_pose, record.pose, fraction * STEP_SECONDS);
    record.pose.joint_matrices(*record.skeleton, record.matrices);
    out.push_back(PoseForDrawing{record.skin, record.matrices});
  }
}

}  // namespace tarnwick::game::animation

namespace tarnwick::game::play {

namespace {

using script::host::KeptValue;
using script::host::ScriptEvent;
using script::host::SharedName;

SharedName event_name(const char* name) { return std::make_shared<const std::string>(name); }

}  // namespace

void animation_system(world::World& world, const SharedCell<animation::Animations>& animations) {
  static const SharedName anim = event_name("anim");
  const std::vector<script::host::AnimRequest> requests = world.read<script::host::AnimRequest>();
  std::vector<animation::Notified> notified;
  auto borrowed = animations.borrow();
  borrowed->apply_requests(requests);
  borrowed->update(world, notified);
  for (animation::Notified& n : notified) world.send(ScriptEvent{{KeptValue::string(n.event)}, anim, n.entity});
}

void touches_system(world::World& world) {
  static const SharedName enter = event_name("enter");
  static const SharedName exit = event_name("exit");
  for (const physics::TouchEvent& touch : world.read<physics::TouchEvent>())
    world.send(ScriptEvent{{KeptValue::entity(touch.other)}, touch.began ? enter : exit, touch.sensor});
}

}  // namespace tarnwick::game::play
