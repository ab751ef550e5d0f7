#pragma once
// Clips as the scene file stores them: per joint a rotation and a
// translation for every frame at 30 frames per second, kept quantised (a
// rotation as its smallest three components, a translation inside the
// track's box) and decoded only when sampled. The clip set gathers the
// clips one actor's graph plays, under the graph's own names.

#include <cstddef>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/anim/pose.h"
#include "tarnwick/asset/scene.h"

namespace tarnwick::anim {

using asset::Clip;
using asset::ClipKey;
using asset::ClipTrack;

namespace clip {

inline constexpr float FRAMES_PER_SECOND = 30.0f;

// A smallest-three key as a unit quaternion.
glm::quat decode_rotation(const ClipKey& key);
// A translation key inside its track's box.
glm::vec3 decode_translation(const ClipKey& key, const ClipTrack& track);

// Seconds from the first frame to the last, plus one frame when the clip
// runs on into its first frame again.
float play_length(const Clip& clip);

// Writes joint i of the pose from track i at `time` seconds, for the tracks
// the pose has joints for. Allocates nothing.
void sample(const Clip& clip, float time, Pose& pose);

}  // namespace clip

// The clips of one actor's graph, each under the name the graph gives it.
class ClipSet {
 public:
  ClipSet() = default;
  // A later clip under an earlier one's name takes the name over.
  explicit ClipSet(std::vector<std::pair<std::string, Clip>> named);

  // The clip under a graph clip name; asking for one the set lacks is a
  // broken rule of the caller.
  const Clip& get(std::string_view name) const;
  const Clip* find(std::string_view name) const;

  const std::vector<Clip>& clips() const { return clips_; }

 private:
  std::vector<Clip> clips_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace tarnwick::anim
