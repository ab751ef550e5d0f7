#pragma once
// Scene skins and clips made in code for the animation tests: skeletons of
// a few joints, clips whose first joint moves along x (x = frame / 10) and
// a scene holding them with its skin tables and graph texts.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/asset/scene.h"
#include "tarnwick/game/animation.h"

namespace tarnwick::game::testing {

// A chain of `joints` joints, each 0.5 m above its parent.
inline asset::Skeleton chain(std::size_t joints) {
  asset::Skeleton s;
  for (std::size_t i = 0; i < joints; ++i) {
    asset::Joint j;
    j.name = "joint" + std::to_string(i);
    j.parent = i == 0 ? -1 : static_cast<std::int32_t>(i) - 1;
    j.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    j.translation = {0.0f, 0.5f, 0.0f};
    s.joints.push_back(j);
  }
  return s;
}

// A smallest-three key for the identity rotation (all stored words at the
// middle, the missing w put back as 1).
inline constexpr asset::ClipKey IDENTITY_KEY{static_cast<std::uint16_t>(8191 | (3 << 14)), 32767, 32767};

// `frames` frames; joint 0 stands at x = frame / 10, the others keep one key.
inline asset::Clip moving_clip(const std::string& name, std::uint32_t skeleton, std::size_t joints,
                               std::uint32_t frames = 30, bool looping = true) {
  asset::Clip c;
  c.name = name;
  c.skeleton = skeleton;
  c.frames = frames;
  c.loops = looping ? 1 : 0;
  for (std::size_t j = 0; j < joints; ++j) {
    asset::ClipTrack t;
    t.first_rotation_key = static_cast<std::uint32_t>(c.rotation_keys.size());
    t.rotation_key_count = 1;
    c.rotation_keys.push_back(IDENTITY_KEY);
    t.first_translation_key = static_cast<std::uint32_t>(c.translation_keys.size());
    if (j == 0 && frames > 1) {
      t.translation_key_count = frames;
      t.translation_max = {static_cast<float>(frames - 1) / 10.0f, 0.0f, 0.0f};
      for (std::uint32_t f = 0; f < frames; ++f)
        c.translation_keys.push_back(
            {static_cast<std::uint16_t>(static_cast<std::uint64_t>(f) * 65535 / (frames - 1)), 0, 0});
    } else {
      t.translation_key_count = 1;
      t.translation_min = {0.0f, 0.5f, 0.0f};
      t.translation_max = {0.0f, 0.5f, 0.0f};
      c.translation_keys.push_back({0, 0, 0});
    }
    c.tracks.push_back(t);
  }
  return c;
}

// The scene's tables as vectors, lent to bind_graphs as spans.
struct SkinnedScene {
  std::vector<asset::GameplayFile> gameplay;
  std::vector<asset::Skeleton> skeletons;
  std::vector<asset::Clip> clips;
  std::vector<std::uint32_t> skins;
  std::vector<std::uint32_t> instance_skins;

  animation::SceneSkins skins_view() const { return {skeletons, clips, skins, instance_skins}; }

  Expected<animation::Animations, std::vector<std::string>> bind(
      const std::vector<animation::AnimatedActor>& actors) const {
    return animation::bind_graphs(gameplay, skins_view(), actors);
  }
};

inline const char* WALKER_GRAPH =
    "param speed 0\n"
    "clip idle idle\n"
    "clip walk walk\n"
    "state move blend1d speed 0 idle 2 walk\n"
    "notify walk 0.51 step\n"
    "start move\n";

// Two skeletons (3 and 2 joints); skins 0 and 1 on skeleton 0, skin 2 on
// skeleton 1; instance 0 skin 0, instance 1 none, instance 2 skin 1,
// instance 3 skin 2. walker.graph's clips for both skeletons, one more
// graph's for skeleton 0.
inline SkinnedScene walker_scene() {
  SkinnedScene s;
  s.gameplay = {{"walker.graph", WALKER_GRAPH},
                {"waver.graph", "clip wave wave once\nstate w clip wave\nstart w\n"},
                {"walker.graph", "this second text is never read"}};
  s.skeletons = {chain(3), chain(2)};
  s.clips = {moving_clip("walker.graph:idle", 0, 3, 1),     moving_clip("walker.graph:walk", 0, 3),
             moving_clip("walker.graph:idle", 1, 2, 1),     moving_clip("walker.graph:walk", 1, 2, 20),
             moving_clip("waver.graph:wave", 0, 3, 10, false), moving_clip("walker.graph:walk", 0, 3, 5)};
  s.skins = {0, 0, 1};
  s.instance_skins = {0, asset::NO_SKIN, 1, 2};
  return s;
}

}  // namespace tarnwick::game::testing
