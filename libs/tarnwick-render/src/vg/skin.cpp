#include "tarnwick/render/vg/skin.h"

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/vg/lists.h"
#include "tarnwick/render/vg/motion.h"

namespace tarnwick::render::skin {

namespace {

std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

gpu::TextureTarget texture(const gpu::GpuContext& context, std::string_view label, std::uint32_t height,
                           WGPUTextureFormat format) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  const std::string name(label);
  desc.label = webgpu::view(name);
  desc.size = {BONE_TEXTURE_WIDTH, height, 1};
  desc.format = format;
  desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  gpu::TextureTarget t;
  t.texture = gpu::create_texture(context, desc);
  t.view = webgpu::TextureView::adopt(wgpuTextureCreateView(t.texture.get(), nullptr));
  t.width = BONE_TEXTURE_WIDTH;
  t.height = height;
  t.format = format;
  t.usage = desc.usage;
  return t;
}

// Whole rows of 1024 sixteen-byte texels from `data` to rows [row, row + count).
void write_texture_rows(const gpu::GpuContext& context, const gpu::TextureTarget& target, std::uint32_t row,
                        std::uint32_t count, const void* data) {
  if (count == 0) return;
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = target.texture.get();
  destination.origin = {0, row, 0};
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  constexpr std::uint32_t ROW_BYTES = BONE_TEXTURE_WIDTH * 16;
  layout.bytesPerRow = ROW_BYTES;
  layout.rowsPerImage = count;
  const WGPUExtent3D size = {BONE_TEXTURE_WIDTH, count, 1};
  wgpuQueueWriteTexture(context.queue.get(), &destination, data, std::size_t{ROW_BYTES} * count, &layout, &size);
}

// The largest 2-D texture edge the device allows.
std::uint32_t texture_limit(const gpu::GpuContext& context) { return context.limits.maxTextureDimension2D; }

}  // namespace

std::vector<SkinBone> bones_of(const asset::Skeleton& skeleton) {
  std::vector<SkinBone> out;
  out.reserve(skeleton.joints.size());
  for (const asset::Joint& joint : skeleton.joints) {
    SkinBone bone;
    bone.inverse_bind = glm::make_mat4(joint.matrix.data());
    bone.centre = {joint.scale[0], joint.scale[1], joint.scale[2]};
    bone.radius = std::bit_cast<float>(joint.word);
    out.push_back(bone);
  }
  return out;
}

FirstTexels first_texels(const asset::SceneIndex& scene) {
  std::vector<std::uint32_t> counts;
  counts.reserve(scene.skeletons.size());
  for (const asset::Skeleton& s : scene.skeletons) counts.push_back(static_cast<std::uint32_t>(s.joints.size()));
  FirstTexels out;
  out.first = bone_offsets(scene.skins, counts, out.total);
  return out;
}

std::uint32_t rows_for(std::uint64_t total) { return std::max<std::uint32_t>(1, ceil_div(total, BONE_TEXTURE_WIDTH)); }

RowSpan row_span(std::uint32_t first_texel, std::uint32_t bone_count) {
  const std::uint64_t end = std::uint64_t{first_texel} + std::uint64_t{TEXELS_PER_BONE} * bone_count;
  return {first_texel / BONE_TEXTURE_WIDTH, ceil_div(end, BONE_TEXTURE_WIDTH)};
}

std::vector<RowSpan> merge_spans(std::vector<RowSpan> spans) {
  std::erase_if(spans, [](const RowSpan& s) { return s.second <= s.first; });
  std::stable_sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
  std::vector<RowSpan> merged;
  for (const RowSpan& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

float bone_reach(const glm::mat4& m, const SkinBone& bone) {
  const glm::vec3 moved = glm::vec3(m * glm::vec4(bone.centre, 1.0f));
  // For a turn by t, 3 - trace = 4 sin^2(t / 2): the rim's chord, squared, per radius.
  const float turn = std::max(0.0f, 3.0f - (m[0][0] + m[1][1] + m[2][2]));
  return glm::length(moved - bone.centre) + bone.radius * std::sqrt(turn);
}

Skin::Skin(const gpu::GpuContext& context, const asset::SceneIndex& index,
           std::span<const scene::InstanceHandle> handles, std::uint32_t scene_instance_count) {
  const FirstTexels texels = first_texels(index);
  rows_ = rows_for(texels.total);

  // Every whole group of three texels an identity bone: the rest pose.
  bones_.assign(std::size_t{rows_} * BONE_TEXTURE_WIDTH, Texel{});
  for (std::size_t a = 0; a + TEXELS_PER_BONE <= bones_.size(); a += TEXELS_PER_BONE) {
    bones_[a] = {1, 0, 0, 0};
    bones_[a + 1] = {0, 1, 0, 0};
    bones_[a + 2] = {0, 0, 1, 0};
  }
  previous_bones_ = bones_;

  slots_.reserve(index.skins.size());
  for (std::size_t k = 0; k < index.skins.size(); ++k) {
    slots_.push_back(PosedSkin{{}, index.skins[k], texels.first[k], false});
  }
  const std::size_t count = std::min<std::size_t>({scene_instance_count, handles.size(), index.instances.size()});
  handle_slots_.assign(count, NO_SLOT);
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint32_t slot = e < index.instance_skins.size() ? index.instance_skins[e] : asset::NO_SKIN;
    if (slot >= slots_.size() || handles[e].present != 1) continue;
    const std::uint32_t mesh = index.instances[e].mesh;
    if (mesh >= index.meshes.size() || !index.meshes[mesh].skin_offset) continue;
    slots_[slot].instances.push_back(handles[e].index);
    handle_slots_[e] = slot;
  }

  const std::uint32_t limit = texture_limit(context);
  if (std::uint64_t{2} * rows_ > limit) fatal("{}", TOO_MANY_BONES);
  bone_texture_ = texture(context, "bones", 2 * rows_, WGPUTextureFormat_RGBA32Float);

  const std::uint32_t list_rows = rows_for(index.bone_lists.size());
  if (list_rows > limit) fatal("{}", TOO_MANY_CLUSTERS);
  std::vector<asset::BoneList> lists(std::size_t{list_rows} * BONE_TEXTURE_WIDTH);
  std::copy(index.bone_lists.begin(), index.bone_lists.end(), lists.begin());
  bone_list_texture_ = texture(context, "cluster bone lists", list_rows, WGPUTextureFormat_RGBA32Uint);
  write_texture_rows(context, bone_list_texture_, 0, list_rows, lists.data());

  skins_.reserve(index.skeletons.size());
  for (const asset::Skeleton& s : index.skeletons) skins_.push_back(bones_of(s));
  write_rows(context, 0, rows_);
}

std::uint32_t Skin::bone_count(const PosedSkin& slot) const {
  return slot.skin < skins_.size() ? static_cast<std::uint32_t>(skins_[slot.skin].size()) : 0;
}

bool Skin::queue_pose(std::uint32_t slot, std::span<const glm::mat4> matrices) {
  if (slot >= slots_.size() || matrices.size() != bone_count(slots_[slot])) return false;
  if (queued_count_ == queued_.size()) queued_.emplace_back();
  QueuedPose& pose = queued_[queued_count_++];
  pose.matrices.assign(matrices.begin(), matrices.end());
  pose.slot = slot;
  return true;
}

std::optional<std::uint32_t> Skin::slot_of(std::uint32_t handle) const {
  if (handle >= handle_slots_.size() || handle_slots_[handle] == NO_SLOT) return std::nullopt;
  return handle_slots_[handle];
}

bool Skin::queue_instance_pose(std::uint32_t handle, std::span<const glm::mat4> matrices) {
  const auto slot = slot_of(handle);
  return slot && queue_pose(*slot, matrices);
}

void Skin::copy_to_previous(const PosedSkin& slot) {
  const std::size_t first = slot.first_texel;
  const std::size_t count = std::size_t{TEXELS_PER_BONE} * bone_count(slot);
  std::copy_n(bones_.begin() + static_cast<std::ptrdiff_t>(first), count,
              previous_bones_.begin() + static_cast<std::ptrdiff_t>(first));
}

std::vector<RowSpan> Skin::upload(const gpu::GpuContext& context, motion::Motion& motion) {
  std::vector<RowSpan> spans;
  // Slots posed last frame settle: last frame's matrices become this frame's.
  settling_.swap(posed_last_frame_);
  posed_last_frame_.clear();
  for (std::uint32_t slot : settling_) {
    copy_to_previous(slots_[slot]);
    spans.push_back(row_span(slots_[slot].first_texel, bone_count(slots_[slot])));
  }

  // The last pose queued for each slot wins.
  order_.resize(queued_count_);
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return queued_[a].slot < queued_[b].slot; });
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const QueuedPose& pose = queued_[order_[k]];
    if (k + 1 < order_.size() && queued_[order_[k + 1]].slot == pose.slot) continue;
    PosedSkin& slot = slots_[pose.slot];
    const std::vector<SkinBone>& bones = skins_[slot.skin];
    copy_to_previous(slot);
    float margin = 0.0f;
    const std::size_t n = std::min(pose.matrices.size(), bones.size());
    for (std::size_t b = 0; b < n; ++b) {
      const glm::mat4 m = pose.matrices[b] * bones[b].inverse_bind;
      Texel* rows = &bones_[slot.first_texel + TEXELS_PER_BONE * b];
      for (int r = 0; r < 3; ++r) rows[r] = {m[0][r], m[1][r], m[2][r], m[3][r]};
      const float reach = bone_reach(m, bones[b]);
      if (reach > margin) margin = reach;  // a NaN reach is passed over
    }
    for (std::uint32_t instance : slot.instances) {
      motion.record(instance).lod_margin = margin;
      motion.mark(instance);
    }
    if (!slot.posed) {
      // A first pose carries no motion.
      copy_to_previous(slot);
      slot.posed = true;
    } else {
      posed_last_frame_.push_back(pose.slot);
    }
    spans.push_back(row_span(slot.first_texel, bone_count(slot)));
  }
  queued_count_ = 0;

  spans = merge_spans(std::move(spans));
  for (const auto& [start, end] : spans) write_rows(context, start, end);
  return spans;
}

void Skin::write_rows(const gpu::GpuContext& context, std::uint32_t start, std::uint32_t end) const {
  end = std::min(end, rows_);
  if (start >= end) return;
  const std::size_t at = std::size_t{start} * BONE_TEXTURE_WIDTH;
  write_texture_rows(context, bone_texture_, start, end - start, &bones_[at]);
  write_texture_rows(context, bone_texture_, rows_ + start, end - start, &previous_bones_[at]);
}

}  // namespace tarnwick::render::skin
