#pragma once
// The live table of the scene's instances: a host copy of every instance
// record, to which the game's moves, hiding, glow and GI membership are
// applied (transforms at the next frame), and which hands the renderer once a
// frame the ranges of records to rewrite on the GPU and whether the cached
// static views or the GI volume went stale. Each moved instance's previous
// transform lags its current one by exactly one upload.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/instance_handle.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::skin {
class Skin;
}

namespace tarnwick::render::motion {

// A 4 x 4 affine transform, column-major (columns x, y, z, translation).
using Matrix = std::array<float, 16>;

inline constexpr std::uint32_t NO_PENDING = 0xFFFFFFFF;
// Changed records with up to this many unchanged ones between them are
// written in one range.
inline constexpr std::uint64_t INSTANCE_RANGE_GAP = 8;

struct PendingTransform {
  Matrix transform{};
  std::uint32_t instance = 0;
};

struct MotionChanges {
  // GPU instance ranges [start, end), ascending and disjoint.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  bool static_changed = false;
  bool gi_changed = false;
};

// The ascending indices in [first, end) whose records carry INSTANCE_MOVABLE.
std::vector<std::uint32_t> flagged_instances(std::span<const vg::Instance> instances, std::uint32_t first,
                                             std::uint32_t end);

class Motion {
 public:
  Motion() = default;
  Motion(std::vector<vg::Instance> instances, std::vector<scene::InstanceHandle> handles,
         std::vector<scene::Sphere> local_spheres);

  // The setters answer false and change nothing for an invalid handle (past
  // the table, or an entry without an instance).
  bool set_hidden(std::uint32_t handle, bool hidden);
  // Takes a GPU instance index below the instance count.
  void set_movable(std::uint32_t instance, bool movable);
  // Queued for the next frame; the last transform queued in a frame wins.
  bool set_transform(std::uint32_t handle, const Matrix& transform);
  // Refused (false) for stays = true on a skinned instance.
  bool set_stays_in_gi(std::uint32_t handle, bool stays);
  bool set_glow(std::uint32_t handle, float glow);

  // The queued transform when one is pending, else the current world.
  std::optional<Matrix> transform(std::uint32_t handle) const;
  // The instance's bounding sphere in the world (centre, radius).
  std::array<float, 4> world_sphere(std::uint32_t instance) const;
  // The scene entries' handles: how many, and the instance behind one (none
  // past the table or for an entry without an instance).
  std::uint32_t handle_count() const { return static_cast<std::uint32_t>(handles_.size()); }
  std::optional<std::uint32_t> instance_of(std::uint32_t handle) const { return resolve(handle); }

  // Applies what was queued and empties the change lists.
  MotionChanges take_changes();
  // The skinning's upload first (its lod_margin changes go out in the same
  // frame), then take_changes, then one queue write per range into
  // "instances".
  MotionChanges upload(const gpu::GpuContext& context, const webgpu::Buffer& instances, skin::Skin* skin = nullptr);

  const std::vector<vg::Instance>& instances() const { return instances_; }
  const std::vector<std::uint32_t>& movable() const { return movable_; }
  const std::vector<std::uint32_t>& moved() const { return moved_; }
  // Marks a record for rewriting (the skinning's lod_margin goes this way).
  void mark(std::uint32_t instance) { changed_.push_back(instance); }
  vg::Instance& record(std::uint32_t instance) { return instances_.at(instance); }

 private:
  std::optional<std::uint32_t> resolve(std::uint32_t handle) const;
  bool belongs_to_gi(const vg::Instance& instance) const;

  std::vector<vg::Instance> instances_;
  std::vector<scene::InstanceHandle> handles_;
  std::vector<scene::Sphere> local_spheres_;
  std::vector<PendingTransform> pending_;
  std::vector<std::uint32_t> pending_index_;
  std::vector<std::uint32_t> moved_;
  std::vector<std::uint32_t> changed_;
  std::vector<std::uint32_t> movable_;
  bool static_changed_ = false;
  bool gi_changed_ = false;
};

// The world spheres of the instances of `movable` whose records are not
// hidden, in list order.
std::vector<std::array<float, 4>> movable_spheres(const Motion& motion, std::span<const std::uint32_t> movable);

}  // namespace tarnwick::render::motion
