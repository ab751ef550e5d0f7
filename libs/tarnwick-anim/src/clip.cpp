#include "tarnwick/anim/clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tarnwick/base/fatal.h"

namespace tarnwick::anim {

namespace clip {
namespace {

// The 32-bit float nearest 1/sqrt(2): the largest magnitude a component
// other than the largest of a unit quaternion can have.
constexpr float HALF_SQRT2 = 0.70710677f;

float unpack(std::uint16_t word, float scale) { return (static_cast<float>(word) / scale - 0.5f) * 2.0f * HALF_SQRT2; }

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

// A key position past the clip's list reads as no motion: the identity
// rotation or the zero translation (the scene reader refuses such clips; a
// clip made by hand must still not read past its keys).
glm::quat rotation_at(const Clip& clip, std::uint64_t at) {
  if (at >= clip.rotation_keys.size()) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return decode_rotation(clip.rotation_keys[at]);
}

glm::vec3 translation_at(const Clip& clip, const ClipTrack& track, std::uint64_t at) {
  if (at >= clip.translation_keys.size()) return glm::vec3(0.0f);
  return decode_translation(clip.translation_keys[at], track);
}

}  // namespace

glm::quat decode_rotation(const ClipKey& key) {
  const float a = unpack(static_cast<std::uint16_t>(key[0] & 16383u), 16383.0f);
  const float b = unpack(key[1], 65535.0f);
  const float c = unpack(key[2], 65535.0f);
  const float m = std::sqrt(std::max(0.0f, 1.0f - a * a - b * b - c * c));
  glm::quat q;
  switch (key[0] >> 14) {
    case 0: q = glm::quat(c, m, a, b); break;  // glm takes w first
    case 1: q = glm::quat(c, a, m, b); break;
    case 2: q = glm::quat(c, a, b, m); break;
    default: q = glm::quat(m, a, b, c); break;
  }
  return glm::normalize(q);
}

glm::vec3 decode_translation(const ClipKey& key, const ClipTrack& track) {
  glm::vec3 v;
  for (int j = 0; j < 3; ++j) {
    const float lo = track.translation_min[j];
    const float hi = track.translation_max[j];
    v[j] = lo + (static_cast<float>(key[j]) / 65535.0f) * (hi - lo);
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
      pose.rotations[i] = glm::normalize(r0 * (1.0f - f.a) + r1 * f.a);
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
