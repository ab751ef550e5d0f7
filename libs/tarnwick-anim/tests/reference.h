/*
 * Works out in doubles the pose a clip should give at a time, and the matrices that follow from
 * it. Sampling turns the time into two neighbouring frames and a fraction, decodes the keys of
 * both and mixes them into a Pose whose arrays the caller has already sized. A second Pose can
 * then be blended into the first in place. The last step composes each joint's local matrix with
 * its parent's, which needs parents to come before their children.
 */
#pragma once
// A reference in double precision, written from the formulas alone and
// sharing no code with the library: key decoding, clip sampling, pose
// blending and joint matrices.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "keys.h"
#include "tarnwick/asset/scene.h"

namespace tarnwick::anim::reference {

using testing::Quat;
using testing::Vec3;
using Mat4 = std::array<double, 16>;  // column-major

struct Pose {
  std::vector<Quat> rotations;
  std::vector<Vec3> translations;
};

inline Quat normalise(Quat q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= n;
  return q;
}

inline double dot(const Quat& a, const Quat& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// The top two bits of the first word tell which component was left out, and the low 14 bits hold
// the first stored one. Identity is encoded as 57344, 32768, 32768: 57344 >> 14 is 3, so the root
// goes into w, and the other three decode to within 0.00005 of 0.
inline Quat decode_rotation(const asset::ClipKey& k) {
  const double s = 0.70710677;
  const double a = ((k[0] & 16383) / 16383.0 - 0.5) * 2 * s;
  const double b = (k[1] / 65535.0 - 0.5) * 2 * s;
  const double c = (k[2] / 65535.0 - 0.5) * 2 * s;
  // Three stored components can each reach 0.7071, so their squares may add up to 1.5. Without the
  // max the root would be NaN for such keys.
  const double m = std::sqrt(std::max(0.0, 1 - a * a - b * b - c * c));
  switch (k[0] >> 14) {
    case 0: return normalise({m, a, b, c});
    case 1: return normalise({a, m, b, c});
    case 2: return normalise({a, b, m, c});
    default: return normalise({a, b, c, m});
  }
}

inline Vec3 decode_translation(const asset::ClipKey& k, const asset::ClipTrack& t) {
  Vec3 v;
  // Key 0 gives the minimum and 65535 the maximum. A box of no width gives its minimum for every
  // key, which is how constant tracks decode.
  for (int j = 0; j < 3; ++j)
    v[j] = t.translation_min[j] + (k[j] / 65535.0) * (double(t.translation_max[j]) - t.translation_min[j]);
  return v;
}

inline void sample(const asset::Clip& clip, double time, Pose& pose) {
  std::uint32_t f0 = 0, f1 = 0;
  double a = 0;
  const std::uint32_t n = clip.frames;
  if (n >= 2) {
    if (clip.loops != 0) {
      const double p = n / 30.0;
      double s = std::fmod(time, p);
      // fmod keeps the sign of the time. With 30 frames, -0.25 s becomes 0.75 s, so h is 22.5:
      // frames 22 and 23, half each.
      if (s < 0) s += p;
      const double h = s * 30;
      const auto k = static_cast<std::uint32_t>(std::floor(h));
      // Adding the period to a tiny negative remainder can round to the full period, making k
      // equal n; the modulo brings that back to frame 0.
      f0 = k % n;
      f1 = (k + 1) % n;
      a = h - k;
    } else {
      // A clip that ends lasts n - 1 intervals, not n, since its last frame doesn't lead back to
      // the first.
      const double s = std::clamp(time, 0.0, (n - 1) / 30.0);
      const double h = s * 30;
      const auto k = static_cast<std::uint32_t>(std::floor(h));
      f0 = std::min(k, n - 1);
      f1 = std::min(k + 1, n - 1);
      a = h - k;
    }
  }
  for (std::size_t i = 0; i < clip.tracks.size(); ++i) {
    const asset::ClipTrack& t = clip.tracks[i];
    if (t.rotation_key_count == 1) {
      pose.rotations[i] = decode_rotation(clip.rotation_keys[t.first_rotation_key]);
    } else {
      const Quat r0 = decode_rotation(clip.rotation_keys[t.first_rotation_key + f0]);
      Quat r1 = decode_rotation(clip.rotation_keys[t.first_rotation_key + f1]);
      // q and -q are the same rotation; flipping one makes the mix take the shorter way round.
      if (dot(r0, r1) < 0)
        for (double& c : r1) c = -c;
      Quat r;
      for (int j = 0; j < 4; ++j) r[j] = r0[j] * (1 - a) + r1[j] * a;
      pose.rotations[i] = normalise(r);
    }
    if (t.translation_key_count == 1) {
      pose.translations[i] = decode_translation(clip.translation_keys[t.first_translation_key], t);
    } else {
      const Vec3 p0 = decode_translation(clip.translation_keys[t.first_translation_key + f0], t);
      const Vec3 p1 = decode_translation(clip.translation_keys[t.first_translation_key + f1], t);
      for (int j = 0; j < 3; ++j) pose.translations[i][j] = p0[j] * (1 - a) + p1[j] * a;
    }
  }
}

inline void blend(Pose& pose, const Pose& other, double w) {
  if (w <= 0) return;
  for (std::size_t i = 0; i < pose.rotations.size(); ++i) {
    const Quat q = pose.rotations[i];
    Quat o = other.rotations[i];
    if (dot(q, o) < 0)
      for (double& c : o) c = -c;
    Quat r;
    for (int j = 0; j < 4; ++j) r[j] = q[j] * (1 - w) + o[j] * w;
    pose.rotations[i] = normalise(r);
    for (int j = 0; j < 3; ++j) pose.translations[i][j] = pose.translations[i][j] * (1 - w) + other.translations[i][j] * w;
  }
}

// The rotation matrix of a unit quaternion with the translation in the
// fourth column.
inline Mat4 local(const Quat& q, const Vec3& t) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),     0,
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),     0,
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y), 0,
          t[0],                    t[1],                    t[2],                    1};
}

inline Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 m{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
  return m;
}

inline std::vector<Mat4> joint_matrices(const Pose& pose, const asset::Skeleton& skeleton) {
  std::vector<Mat4> out;
  for (std::size_t i = 0; i < skeleton.joints.size(); ++i) {
    const Mat4 l = local(pose.rotations[i], pose.translations[i]);
    const std::int32_t p = skeleton.joints[i].parent;
    // A parent that is negative or not earlier than its joint makes the joint a root, so `out` is
    // never read past what has been filled.
    out.push_back(p >= 0 && static_cast<std::size_t>(p) < i ? multiply(out[p], l) : l);
  }
  return out;
}

}  // namespace tarnwick::anim::reference
