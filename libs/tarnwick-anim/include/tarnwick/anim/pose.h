#pragma once
// A skeleton's joints as local rotations and translations (no scale), made
// from the identity or the skeleton's rest values, blended with weights, and
// turned into one skeleton-space matrix per joint for skinning.

#include <cstddef>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <vector>

#include "tarnwick/asset/scene.h"

namespace tarnwick::anim {

class Pose {
 public:
  Pose() = default;
  // `joints` identity rotations and zero translations.
  explicit Pose(std::size_t joints);
  // Each joint's rest rotation and translation, relative to its parent.
  static Pose from_skeleton(const asset::Skeleton& skeleton);

  std::size_t joint_count() const { return rotations.size(); }

  // Takes other's values entry by entry, keeping this pose's storage.
  void copy_from(const Pose& other);

  // Moves every joint towards other's by `weight`: rotations along the
  // shorter arc (normalised sum), translations linearly. A weight that is
  // not above 0 changes nothing; weights above 1 are not capped. Only the
  // joints both poses have are touched.
  void blend(const Pose& other, float weight);

  // Empties `out` and appends one matrix per joint of the skeleton: its
  // transform in the skeleton's space. A joint whose parent is not an
  // earlier joint counts as a root. Joints the pose lacks use their rest
  // values.
  void joint_matrices(const asset::Skeleton& skeleton, std::vector<glm::mat4>& out) const;

  std::vector<glm::quat> rotations;     // unit length
  std::vector<glm::vec3> translations;  // metres
};

// The skeleton's rest values of a joint as glm values.
glm::quat rest_rotation(const asset::Joint& joint);
glm::vec3 rest_translation(const asset::Joint& joint);

// A rotation and translation as a 4x4 matrix (translation in the fourth column).
glm::mat4 local_matrix(const glm::quat& rotation, const glm::vec3& translation);

}  // namespace tarnwick::anim
