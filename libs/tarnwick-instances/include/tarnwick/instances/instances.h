#pragma once
// The scene's placed meshes as the game rules and the physics world see
// them: an instance's current world transform, and a new one queued for
// the next drawn frame. The renderer owns the instances; the app hands the
// game this interface over them, so that neither the game nor the physics
// world links the renderer.

#include <array>
#include <cstdint>
#include <optional>

namespace tarnwick::instances {

// A 4 x 4 affine transform, column-major (three axis columns, then the
// translation).
using Matrix = std::array<float, 16>;

class SceneInstances {
 public:
  virtual ~SceneInstances() = default;

  // The instance's world transform, the queued one when a new one waits;
  // none when the scene has no such instance.
  virtual std::optional<Matrix> transform(std::uint32_t instance) const = 0;

  // Queues the instance's new world transform and makes it movable; within
  // a frame a later call replaces an earlier one. An instance the scene
  // doesn't have is ignored. Play passes `flag` false.
  virtual void set_transform(std::uint32_t instance, const Matrix& matrix, bool flag) = 0;
};

}  // namespace tarnwick::instances
