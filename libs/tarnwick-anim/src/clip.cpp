#include "tarnwick/anim/clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nlerp.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::anim {

namespace clip {
namespace {

// The 32-bit float nearest 1/sqrt(2): the largest magnitude a component
// other than the largest of a unit quaternion can have.
constexpr float HALF_SQRT2 = 0.70710677f;

// floor(h) as a whole frame number: 0 for a negative value or NaN.
std::uint32_t whole_frames(float h) {
  if (!(h >= 0.0f)) return 0;
  if (h >= 4294967295.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(std::floor(h));
}

struct Frames {
  std::uint32_t f0 = 0;
  std::uint32_t f1 = 0;
  float a = 0.0f;
};

Frames frame_pair(const Clip& clip, float time) {
  Frames f;
  if (clip.frames < 2) return f;
  // A time that is no number (or, for a loop, no finite number) counts as 0.
  if (clip.looping()) {
    const float p = static_cast<float>(clip.frames) / FRAMES_PER_SECOND;
    float s = std::isfinite(time) ? std::fmod(time, p) : 0.0f;
    if (s < 0.0f) s += p;
    const float h = s * FRAMES_PER_SECOND;
    const std::uint32_t k = whole_frames(h);
    f.f0 = k % clip.frames;
    f.f1 = static_cast<std::uint32_t>((std::uint64_t{k} + 1) % clip.frames);
    f.a = h - static_cast<float>(k);
  } else {
    const float last = static_cast<float>(clip.frames - 1) / FRAMES_PER_SECOND;
    const float s = std::isnan(time) ? 0.0f : std::clamp(time, 0.0f, last);
    const float h = s * FRAMES_PER_SECOND;
    const std::uint32_t k = whole_frames(h);
    f.f0 = std::min(k, clip.frames - 1);
    f.f1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{k} + 1, clip.frames - 1));
    f.a = h - static_cast<float>(k);
  }
  return f;
}

// (w / top - 0.5) * 2 * HALF_SQRT2, with the division folded into one factor.
constexpr float SCALE14 = 2.0f * HALF_SQRT2 / 16383.0f;
constexpr float SCALE16 = 2.0f * HALF_SQRT2 / 65535.0f;

inline glm::quat decode(const ClipKey& key) {
  const float a = static_cast<float>(key[0] & 16383u) * SCALE14 - HALF_SQRT2;
  const float b = static_cast<float>(key[1]) * SCALE16 - HALF_SQRT2;
  const float c = static_cast<float>(key[2]) * SCALE16 - HALF_SQRT2;
  const float stored = a * a + b * b + c * c;
  const float m = std::sqrt(std::max(0.0f, 1.0f - stored));
  // With the missing part put back the length is 1, unless the stored three
  // alone reach past it (then the missing part is 0): normalising divides
  // by the square root of the larger of 1 and their squared length.
  const float n = stored > 1.0f ? 1.0f / std::sqrt(stored) : 1.0f;
  // The top two bits name the component left out; the stored three fill
  // the others in x, y, z, w order. A table rather than a branch: the index
  // changes from key to key.
  static constexpr std::uint8_t SLOTS[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
  const unsigned missing = key[0] >> 14;
  float v[4];
  v[missing] = m * n;
  v[SLOTS[missing][0]] = a * n;
  v[SLOTS[missing][1]] = b * n;
  v[SLOTS[missing][2]] = c * n;
  return glm::quat(v[3], v[0], v[1], v[2]);  // glm takes w first
}

// A key position past the clip's list reads as no motion: the identity
// rotation or the zero translation (the scene reader refuses such clips; a
// clip made by hand must still not read past its keys).
glm::quat rotation_at(const Clip& clip, std::uint64_t at) {
  if (at >= clip.rotation_keys.size()) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return decode(clip.rotation_keys[at]);
}

glm::vec3 translation_at(const Clip& clip, const ClipTrack& track, std::uint64_t at) {
  if (at >= clip.translation_keys.size()) return glm::vec3(0.0f);
  return decode_translation(clip.translation_keys[at], track);
}

}  // namespace

glm::quat decode_rotation(const ClipKey& key) { return decode(key); }

glm::vec3 decode_translation(const ClipKey& key, const ClipTrack& track) {
  glm::vec3 v;
  for (int j = 0; j < 3; ++j) {
    const float lo = track.translation_min[j];
    const float hi = track.translation_max[j];
    v[j] = lo + static_cast<float>(key[j]) * (1.0f / 65535.0f) * (hi - lo);
  }
  return v;
}

float play_length(const Clip& clip) {
  const std::uint32_t frames = clip.looping() ? clip.frames : (clip.frames == 0 ? 0 : clip.frames - 1);
  return static_cast<float>(frames) / FRAMES_PER_SECOND;
}

void sample(const Clip& clip, float time, Pose& pose) {
  const Frames f = frame_pair(clip, time);
  const std::size_t n = std::min({clip.tracks.size(), pose.rotations.size(), pose.translations.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const ClipTrack& track = clip.tracks[i];
    if (track.rotation_key_count == 1) {
      pose.rotations[i] = rotation_at(clip, track.first_rotation_key);
    } else {
      const glm::quat r0 = rotation_at(clip, std::uint64_t{track.first_rotation_key} + f.f0);
      glm::quat r1 = rotation_at(clip, std::uint64_t{track.first_rotation_key} + f.f1);
      if (glm::dot(r0, r1) < 0.0f) r1 = -r1;
      pose.rotations[i] = nlerp(r0, r1, f.a);
    }
    if (track.translation_key_count == 1) {
      pose.translations[i] = translation_at(clip, track, track.first_translation_key);
    } else {
      const glm::vec3 p0 = translation_at(clip, track, std::uint64_t{track.first_translation_key} + f.f0);
      const glm::vec3 p1 = translation_at(clip, track, std::uint64_t{track.first_translation_key} + f.f1);
      pose.translations[i] = p0 * (1.0f - f.a) + p1 * f.a;
    }
  }
}

}  // namespace clip

ClipSet::ClipSet(std::vector<std::pair<std::string, Clip>> named) {
  clips_.reserve(named.size());
  for (auto& [name, clip] : named) {
    index_.insert_or_assign(std::move(name), clips_.size());
    clips_.push_back(std::move(clip));
  }
}

const Clip* ClipSet::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &clips_[it->second];
}

const Clip& ClipSet::get(std::string_view name) const {
  const Clip* clip = find(name);
  if (clip == nullptr) fatal("the clip set has no clip `{}`", name);
  return *clip;
}

}  // namespace tarnwick::anim
