#pragma once
// Clips built in the tests: a smallest-three rotation encoder, a translation
// quantiser and a clip maker from per-frame joint values, written here and
// apart from the library's decoder so that each checks the other.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/asset/scene.h"

namespace tarnwick::anim::testing {

// x, y, z, w
using Quat = std::array<double, 4>;
using Vec3 = std::array<double, 3>;

inline constexpr double KEY_RANGE = 0.70710677;  // the largest stored component

// Keeps the three components other than the largest, which the decoder
// puts back as the positive root; the largest is made positive first.
inline asset::ClipKey encode_rotation(Quat q) {
  int largest = 0;
  for (int i = 1; i < 4; ++i)
    if (std::fabs(q[i]) > std::fabs(q[largest])) largest = i;
  if (q[largest] < 0)
    for (double& c : q) c = -c;
  std::array<double, 3> rest{};
  for (int i = 0, k = 0; i < 4; ++i)
    if (i != largest) rest[k++] = q[i];
  auto word = [](double v, double top) {
    const double u = (v / (2.0 * KEY_RANGE) + 0.5) * top;
    return static_cast<std::uint16_t>(std::clamp(std::lround(u), 0L, static_cast<long>(top)));
  };
  return {static_cast<std::uint16_t>(word(rest[0], 16383.0) | (largest << 14)), word(rest[1], 65535.0),
          word(rest[2], 65535.0)};
}

inline asset::ClipKey quantise_translation(const Vec3& v, const Vec3& lo, const Vec3& hi) {
  asset::ClipKey key{};
  for (int j = 0; j < 3; ++j) {
    const double range = hi[j] - lo[j];
    const double u = range > 0 ? (v[j] - lo[j]) / range : 0.0;
    key[j] = static_cast<std::uint16_t>(std::clamp(std::lround(u * 65535.0), 0L, 65535L));
  }
  return key;
}

// One joint's values, frame by frame.
struct Channel {
  std::vector<Quat> rotations;     // one: constant
  std::vector<Vec3> translations;  // one: constant
};

// A clip of `frames` frames from one channel per joint; each translation
// track's box is its values' bounds.
inline asset::Clip make_clip(const std::string& name, std::uint32_t skeleton, std::uint32_t frames, bool looping,
                             const std::vector<Channel>& joints) {
  asset::Clip clip;
  clip.name = name;
  clip.skeleton = skeleton;
  clip.frames = frames;
  clip.loops = looping ? 1 : 0;
  for (const Channel& c : joints) {
    asset::ClipTrack track;
    track.first_rotation_key = static_cast<std::uint32_t>(clip.rotation_keys.size());
    track.rotation_key_count = static_cast<std::uint32_t>(c.rotations.size());
    for (const Quat& q : c.rotations) clip.rotation_keys.push_back(encode_rotation(q));
    Vec3 lo{1e30, 1e30, 1e30};
    Vec3 hi{-1e30, -1e30, -1e30};
    for (const Vec3& t : c.translations)
      for (int j = 0; j < 3; ++j) {
        lo[j] = std::min(lo[j], t[j]);
        hi[j] = std::max(hi[j], t[j]);
      }
    for (int j = 0; j < 3; ++j) {
      track.translation_min[j] = static_cast<float>(lo[j]);
      track.translation_max[j] = static_cast<float>(hi[j]);
    }
    track.first_translation_key = static_cast<std::uint32_t>(clip.translation_keys.size());
    track.translation_key_count = static_cast<std::uint32_t>(c.translations.size());
    for (const Vec3& t : c.translations) clip.translation_keys.push_back(quantise_translation(t, lo, hi));
    clip.tracks.push_back(track);
  }
  return clip;
}

inline Quat normalised(Quat q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= n;
  return q;
}

inline Quat random_rotation(std::mt19937& rng) {
  std::normal_distribution<double> g;
  return normalised({g(rng), g(rng), g(rng), g(rng)});
}

inline Vec3 random_vec3(std::mt19937& rng, double half) {
  std::uniform_real_distribution<double> u(-half, half);
  return {u(rng), u(rng), u(rng)};
}

// A rotation about one axis (0 x, 1 y, 2 z) by `radians`.
inline Quat about(int axis, double radians) {
  Quat q{0, 0, 0, std::cos(radians / 2)};
  q[axis] = std::sin(radians / 2);
  return q;
}

// A clip whose every joint turns about y by `degrees_per_frame` each frame
// and stands at x = frame / 10, so what was sampled can be read back.
inline asset::Clip turning_clip(const std::string& name, std::uint32_t frames, bool looping, std::size_t joints,
                                double degrees_per_frame = 1.0) {
  std::vector<Channel> channels(joints);
  for (Channel& c : channels)
    for (std::uint32_t f = 0; f < frames; ++f) {
      c.rotations.push_back(about(1, f * degrees_per_frame * 3.14159265358979323846 / 180.0));
      c.translations.push_back({f / 10.0, 0.0, 0.0});
    }
  return make_clip(name, 0, frames, looping, channels);
}

}  // namespace tarnwick::anim::testing
