/*
 * Keeps the CPU-side instance table and turns edits to it into index ranges for the GPU copy. The
 * setters change flags and glow at once and note the index in changed_, while set_transform queues
 * its matrix in pending_. take_changes applies that queue, carries the previous world rows
 * forward, merges the noted indices into ranges and resets the static and GI marks. upload calls
 * it and writes those ranges. Since take_changes empties this shared state, whoever calls it has
 * to act on the result.
 */
#include "tarnwick/render/vg/motion.h"

#include <algorithm>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/skin.h"

namespace tarnwick::render::motion {

using vg::INSTANCE_HIDDEN;
using vg::INSTANCE_MOVABLE;
using vg::INSTANCE_STAYS_IN_GI;

// An end past the table is clipped, and the indices come out in ascending order.
std::vector<std::uint32_t> flagged_instances(std::span<const vg::Instance> instances, std::uint32_t first,
                                             std::uint32_t end) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = first; i < end && i < instances.size(); ++i)
    if (instances[i].material & INSTANCE_MOVABLE) out.push_back(i);
  return out;
}

// pending_index_ takes its size from the member instances_, as the parameter has been moved from
// by then; instances_ must therefore be declared before it.
Motion::Motion(std::vector<vg::Instance> instances, std::vector<scene::InstanceHandle> handles,
               std::vector<scene::Sphere> local_spheres)
    : instances_(std::move(instances)),
      handles_(std::move(handles)),
      local_spheres_(std::move(local_spheres)),
      pending_index_(instances_.size(), NO_PENDING) {
  movable_ = flagged_instances(instances_, 0, static_cast<std::uint32_t>(instances_.size()));
}

// Checks the handle table but not the index it yields, so the callers go through instances_.at().
std::optional<std::uint32_t> Motion::resolve(std::uint32_t handle) const {
  if (handle >= handles_.size() || handles_[handle].present != 1) return std::nullopt;
  return handles_[handle].index;
}

bool Motion::belongs_to_gi(const vg::Instance& instance) const {
  return !(instance.material & INSTANCE_MOVABLE) || (instance.material & INSTANCE_STAYS_IN_GI);
}

namespace {

// Sets or clears a flag; false when it already was as asked.
bool change_flag(vg::Instance& instance, std::uint32_t flag, bool on) {
  if (((instance.material & flag) != 0) == on) return false;
  instance.material = on ? instance.material | flag : instance.material & ~flag;
  return true;
}

}  // namespace

// False means that the handle did not resolve. A flag that is already as asked returns true and
// queues no upload.
bool Motion::set_hidden(std::uint32_t handle, bool hidden) {
  const auto index = resolve(handle);
  if (!index) return false;
  vg::Instance& instance = instances_.at(*index);
  if (!change_flag(instance, INSTANCE_HIDDEN, hidden)) return true;
  changed_.push_back(*index);
  if (!(instance.material & INSTANCE_MOVABLE)) static_changed_ = true;
  if (belongs_to_gi(instance)) gi_changed_ = true;
  return true;
}

void Motion::set_movable(std::uint32_t index, bool movable) {
  if (index >= instances_.size()) fatal("a movable instance lies inside the instance table");
  // Returning when nothing changes keeps an index from entering movable_ twice.
  if (!change_flag(instances_[index], INSTANCE_MOVABLE, movable)) return;
  if (movable) {
    movable_.push_back(index);
  } else {
    std::erase(movable_, index);
  }
  changed_.push_back(index);
  static_changed_ = true;
  gi_changed_ = true;
}

// Moving a static instance makes it movable first, which alters the static set and the GI marks.
// The matrix itself waits in pending_, so world_sphere still gives the old place until
// take_changes runs.
bool Motion::set_transform(std::uint32_t handle, const Matrix& transform) {
  const auto index = resolve(handle);
  if (!index) return false;
  vg::Instance& instance = instances_.at(*index);
  if (!(instance.material & INSTANCE_MOVABLE)) {
    instance.material |= INSTANCE_MOVABLE;
    movable_.push_back(*index);
    changed_.push_back(*index);
    static_changed_ = true;
    gi_changed_ = true;
  }
  // One queue entry per instance, and the last matrix wins. With an empty queue, two calls for
  // instance 7 set pending_index_[7] to 0 and then overwrite pending_[0], so the previous rows are
  // saved once, before the final matrix.
  if (pending_index_[*index] != NO_PENDING) {
    pending_[pending_index_[*index]].transform = transform;
  } else {
    pending_index_[*index] = static_cast<std::uint32_t>(pending_.size());
    pending_.push_back(PendingTransform{transform, *index});
  }
  return true;
}

bool Motion::set_stays_in_gi(std::uint32_t handle, bool stays) {
  const auto index = resolve(handle);
  if (!index) return false;
  vg::Instance& instance = instances_.at(*index);
  // A skinned instance is movable and never joins the GI volume.
  if (stays && instance.bones != vg::NO_BONES) return false;
  if (!change_flag(instance, INSTANCE_STAYS_IN_GI, stays)) return true;
  changed_.push_back(*index);
  // A static instance belongs to GI with or without this flag, so GI changes just for movable
  // ones.
  if (instance.material & INSTANCE_MOVABLE) gi_changed_ = true;
  return true;
}

bool Motion::set_glow(std::uint32_t handle, float glow) {
  const auto index = resolve(handle);
  if (!index) return false;
  vg::Instance& instance = instances_.at(*index);
  if (instance.glow == glow) return true;  // NaN never compares equal: always applied
  instance.glow = glow;
  changed_.push_back(*index);
  if (belongs_to_gi(instance)) gi_changed_ = true;
  return true;
}

// A queued matrix takes precedence, so a caller reads back what it last set even before
// take_changes.
std::optional<Matrix> Motion::transform(std::uint32_t handle) const {
  const auto index = resolve(handle);
  if (!index) return std::nullopt;
  if (pending_index_[*index] != NO_PENDING) return pending_[pending_index_[*index]].transform;
  const vg::Instance& i = instances_.at(*index);
  // Turns the three stored rows into columns; the fourth value of each row, the translation, lands
  // in the last group of four.
  return Matrix{i.world_0[0], i.world_1[0], i.world_2[0], 0.0f,  //
                i.world_0[1], i.world_1[1], i.world_2[1], 0.0f,  //
                i.world_0[2], i.world_1[2], i.world_2[2], 0.0f,  //
                i.world_0[3], i.world_1[3], i.world_2[3], 1.0f};
}

std::array<float, 4> Motion::world_sphere(std::uint32_t index) const {
  if (index >= instances_.size() || index >= local_spheres_.size()) {
    fatal("a sphere's instance lies inside the instance table");
  }
  const vg::Instance& i = instances_[index];
  const scene::Sphere& s = local_spheres_[index];
  const auto row = [&s](const std::array<float, 4>& r) { return r[0] * s[0] + r[1] * s[1] + r[2] * s[2] + r[3]; };
  // The margin is added before scaling: radius 2, margin 0.5 and scale 3 give 7.5.
  return {row(i.world_0), row(i.world_1), row(i.world_2), (s[3] + i.lod_margin) * i.max_scale};
}

MotionChanges Motion::take_changes() {
  std::vector<std::uint32_t> work;
  work.swap(changed_);
  const auto keep_previous = [](vg::Instance& i) {
    i.prev_world_0 = i.world_0;
    i.prev_world_1 = i.world_1;
    i.prev_world_2 = i.world_2;
  };
  // Instances moved by the last call get previous rows equal to their current ones, so one that
  // has stopped shows no motion. They need another upload for that, even without a new transform.
  for (std::uint32_t index : moved_) {
    keep_previous(instances_[index]);
    work.push_back(index);
  }
  moved_.clear();
  for (const PendingTransform& p : pending_) {
    pending_index_[p.instance] = NO_PENDING;
    vg::Instance& instance = instances_[p.instance];
    // The previous rows must be saved before the new matrix is placed.
    keep_previous(instance);
    scene::place_instance(instance, p.transform);
    work.push_back(p.instance);
    moved_.push_back(p.instance);
  }
  pending_.clear();
  // The merge below compares with the last range alone, so it needs sorted indices; duplicates
  // fall into the range already open.
  std::sort(work.begin(), work.end());

  MotionChanges changes;
  for (std::uint32_t d : work) {
    // Nearby ranges are joined to save writes, at the cost of sending unchanged instances between
    // them. Were the gap 2, indices 3, 3, 5 and 20 would give [3, 6) and [20, 21).
    if (!changes.ranges.empty() && changes.ranges.back().second + INSTANCE_RANGE_GAP >= d) {
      changes.ranges.back().second = std::max<std::uint64_t>(changes.ranges.back().second, std::uint64_t{d} + 1);
    } else {
      changes.ranges.emplace_back(d, std::uint64_t{d} + 1);
    }
  }
  changes.static_changed = std::exchange(static_changed_, false);
  changes.gi_changed = std::exchange(gi_changed_, false);
  // The working list's storage serves the next frame.
  work.clear();
  changed_.swap(work);
  return changes;
}

MotionChanges Motion::upload(const gpu::GpuContext& context, const webgpu::Buffer& instances, skin::Skin* skin) {
  // The skin goes first, so that whatever it changes in this table is taken in the same batch.
  if (skin != nullptr) skin->upload(context, *this);
  MotionChanges changes = take_changes();
  for (const auto& [start, end] : changes.ranges) {
    wgpuQueueWriteBuffer(context.queue.get(), instances.get(), start * sizeof(vg::Instance), &instances_[start],
                         (end - start) * sizeof(vg::Instance));
  }
  return changes;
}

// Hidden instances are skipped, so positions in the result need not match positions in movable.
std::vector<std::array<float, 4>> movable_spheres(const Motion& motion, std::span<const std::uint32_t> movable) {
  std::vector<std::array<float, 4>> out;
  for (std::uint32_t index : movable)
    if (!(motion.instances().at(index).material & INSTANCE_HIDDEN)) out.push_back(motion.world_sphere(index));
  return out;
}

}  // namespace tarnwick::render::motion
