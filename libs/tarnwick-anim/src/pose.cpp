/*
 * Stores a pose as one local rotation and one local translation per joint, in two parallel lists.
 * Poses start as identity or as a skeleton's rest, are mixed in place by blend, and become
 * matrices through joint_matrices, which chains each joint to its parent.
 */
#include "tarnwick/anim/pose.h"

#include <algorithm>
#include <glm/gtc/quaternion.hpp>

#include "nlerp.h"

namespace tarnwick::anim {

Pose::Pose(std::size_t joints)
    : rotations(joints, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)), translations(joints, glm::vec3(0.0f)) {}

glm::quat rest_rotation(const asset::Joint& joint) {
  const auto& r = joint.rotation;  // x, y, z, w
  // The glm constructor takes w first, while the asset stores it last.
  return glm::quat(r[3], r[0], r[1], r[2]);
}

glm::vec3 rest_translation(const asset::Joint& joint) {
  return glm::vec3(joint.translation[0], joint.translation[1], joint.translation[2]);
}

Pose Pose::from_skeleton(const asset::Skeleton& skeleton) {
  Pose pose;
  pose.rotations.reserve(skeleton.joints.size());
  pose.translations.reserve(skeleton.joints.size());
  for (const asset::Joint& joint : skeleton.joints) {
    pose.rotations.push_back(rest_rotation(joint));
    pose.translations.push_back(rest_translation(joint));
  }
  return pose;
}

void Pose::copy_from(const Pose& other) {
  rotations.assign(other.rotations.begin(), other.rotations.end());
  translations.assign(other.translations.begin(), other.translations.end());
}

void Pose::blend(const Pose& other, float weight) {
  // Zero, negative and NaN weights leave the pose untouched.
  if (!(weight > 0.0f)) return;
  const float keep = 1.0f - weight;  // for the translations
  const std::size_t n = std::min(rotations.size(), other.rotations.size());
  for (std::size_t i = 0; i < n; ++i) {
    const glm::quat q = rotations[i];
    glm::quat o = other.rotations[i];
    // q and -q are the same rotation; taking the one on q's side blends along the shorter way.
    if (glm::dot(q, o) < 0.0f) o = -o;
    rotations[i] = nlerp(q, o, weight);
  }
  const std::size_t m = std::min(translations.size(), other.translations.size());
  for (std::size_t i = 0; i < m; ++i) translations[i] = translations[i] * keep + other.translations[i] * weight;
}

glm::mat4 local_matrix(const glm::quat& rotation, const glm::vec3& translation) {
  glm::mat4 m = glm::mat4_cast(rotation);
  m[3] = glm::vec4(translation, 1.0f);
  return m;
}

void Pose::joint_matrices(const asset::Skeleton& skeleton, std::vector<glm::mat4>& out) const {
  out.clear();
  const std::size_t n = skeleton.joints.size();
  for (std::size_t i = 0; i < n; ++i) {
    const asset::Joint& joint = skeleton.joints[i];
    // Joints beyond the end of the pose use the skeleton's rest.
    const glm::quat rotation = i < rotations.size() ? rotations[i] : rest_rotation(joint);
    const glm::vec3 translation = i < translations.size() ? translations[i] : rest_translation(joint);
    const glm::mat4 local = local_matrix(rotation, translation);
    // A parent's matrix must already be in out, so a parent that isn't earlier in the list makes
    // the joint a root.
    const bool parented = joint.parent >= 0 && static_cast<std::size_t>(joint.parent) < i;
    out.push_back(parented ? out[static_cast<std::size_t>(joint.parent)] * local : local);
  }
}

}  // namespace tarnwick::anim
