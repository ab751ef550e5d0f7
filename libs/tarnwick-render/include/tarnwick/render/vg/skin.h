#pragma once
// Skinning: the bone texture that every pass placing a vertex reads, and the
// cluster bone lists that the cull bounds a posed cluster by. Each posed
// skin of the scene (a "slot") owns three texels per bone of the texture's
// top half (this frame's skinning matrices, top three rows each); the same
// texels half the texture further down hold last frame's, for motion
// vectors. The game queues one pose per animated skin each frame; the
// upload turns the last pose of each slot into skinning matrices, keeps last
// frame's beside them, records how far the pose carries the mesh in its
// instances' `lod_margin`, and writes only the rows that changed.

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/instance_handle.h"

namespace tarnwick::render::motion {
class Motion;
}

namespace tarnwick::render::skin {

// Texels across both textures; a texel address a lies at (a mod 1024, a div 1024).
inline constexpr std::uint32_t BONE_TEXTURE_WIDTH = 1024;
// The top three rows of a bone's skinning matrix.
inline constexpr std::uint32_t TEXELS_PER_BONE = 3;
inline constexpr std::uint32_t NO_SLOT = 0xFFFFFFFF;

inline constexpr std::string_view TOO_MANY_BONES = "this scene has too many posed bones for one texture";
inline constexpr std::string_view TOO_MANY_CLUSTERS = "this scene has too many skinned clusters for one texture";

using Texel = std::array<float, 4>;

// One bone as skinning reads it: its inverse bind matrix and a sphere round
// what it moves, in the mesh's bind-pose units.
struct SkinBone {
  glm::mat4 inverse_bind{1.0f};
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
};

// A skeleton's joints as bones: a joint's stored matrix is its inverse bind
// matrix, its last three floats the centre and its last word (a float's
// bits) the radius of the sphere round what it moves.
std::vector<SkinBone> bones_of(const asset::Skeleton& skeleton);

// One entry of the scene's list of posed skins.
struct PosedSkin {
  std::vector<std::uint32_t> instances;  // the GPU instances it poses
  std::uint32_t skin = 0;                // the scene skin (skeleton) it poses
  std::uint32_t first_texel = 0;
  bool posed = false;  // false until its first pose is applied
};

struct QueuedPose {
  std::vector<glm::mat4> matrices;  // per bone its pose in the mesh's space
  std::uint32_t slot = 0;
};

// Where each posed skin's bones start in the bone texture (three texels a
// bone, in the order of the scene's list), and the texels of all of them.
struct FirstTexels {
  std::vector<std::uint32_t> first;
  std::uint32_t total = 0;
};
FirstTexels first_texels(const asset::SceneIndex& scene);

// Rows each half of the bone texture holds for `total` texels: at least one.
std::uint32_t rows_for(std::uint64_t total);

// A row range [first, end) of the bone texture.
using RowSpan = std::pair<std::uint32_t, std::uint32_t>;

// The rows a slot's texels lie in.
RowSpan row_span(std::uint32_t first_texel, std::uint32_t bone_count);

// The spans without the empty ones, sorted by first row (stably) and merged
// where one starts at or before the end of the last.
std::vector<RowSpan> merge_spans(std::vector<RowSpan> spans);

// How far the skinning matrix `m` carries anything of the bone's sphere: the
// centre's move plus the chord the sphere's rim can travel.
float bone_reach(const glm::mat4& m, const SkinBone& bone);

class Skin {
 public:
  Skin() = default;
  // `handles`: one per scene instance (the scene upload's), of which the
  // first `scene_instance_count` are read. Ends the run when the device
  // cannot hold either texture.
  Skin(const gpu::GpuContext& context, const asset::SceneIndex& index, std::span<const scene::InstanceHandle> handles,
       std::uint32_t scene_instance_count);

  // Queues a pose for the next upload; false, queuing nothing, for a slot
  // that does not exist or a matrix count other than its skin's bone count.
  bool queue_pose(std::uint32_t slot, std::span<const glm::mat4> matrices);
  // The same for the slot of the skinned instance that a scene instance
  // handle names; false when the handle has none.
  bool queue_instance_pose(std::uint32_t handle, std::span<const glm::mat4> matrices);
  // The slot posing a scene instance, if any.
  std::optional<std::uint32_t> slot_of(std::uint32_t handle) const;

  // Once a frame, before the instance records are uploaded: applies the last
  // queued pose of each slot, sets its instances' lod_margin (marking them
  // for upload) and writes the rows posed this frame or last. Gives the
  // spans it wrote.
  std::vector<RowSpan> upload(const gpu::GpuContext& context, motion::Motion& motion);
  // Rows [start, end) of this frame's texels and of last frame's to the texture.
  void write_rows(const gpu::GpuContext& context, std::uint32_t start, std::uint32_t end) const;

  const gpu::TextureTarget& bone_texture() const { return bone_texture_; }             // "bones"
  const gpu::TextureTarget& bone_list_texture() const { return bone_list_texture_; }   // "cluster bone lists"
  const std::vector<Texel>& bones() const { return bones_; }
  const std::vector<Texel>& previous_bones() const { return previous_bones_; }
  const std::vector<PosedSkin>& slots() const { return slots_; }
  std::uint32_t rows() const { return rows_; }

 private:
  void copy_to_previous(const PosedSkin& slot);
  std::uint32_t bone_count(const PosedSkin& slot) const;

  std::vector<Texel> bones_;
  std::vector<Texel> previous_bones_;
  gpu::TextureTarget bone_texture_;
  gpu::TextureTarget bone_list_texture_;
  std::vector<PosedSkin> slots_;
  std::vector<std::vector<SkinBone>> skins_;
  std::vector<std::uint32_t> handle_slots_;  // per scene instance its slot, or NO_SLOT
  std::uint32_t rows_ = 1;
  // Reused from frame to frame: the first `queued_count_` entries are queued.
  std::vector<QueuedPose> queued_;
  std::size_t queued_count_ = 0;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> posed_last_frame_;
  std::vector<std::uint32_t> settling_;
};

}  // namespace tarnwick::render::skin
