/*
 * Turns finished tiers and tier changes into GPU copies and an updated material buffer.
 * Completions are handled first because they add to tier_changes, which then patch the host
 * materials before these are written out whole.
 */
#include "tarnwick/render/streaming/textures.h"

#include <cstdint>

#include "tarnwick/render/streaming/feedback.h"
#include "tarnwick/render/vg/materials.h"
#include "tarnwick/render/vg/records.h"

namespace tarnwick::render::textures {

void upload(streaming::Streaming& streaming, const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
            const webgpu::CommandEncoder& encoder) {
  // Comes before the early return, so requests are cleared even without texture streaming.
  if (streaming.clear_requests) {
    streaming::feedback::clear(streaming.feedback, encoder);
    streaming.clear_requests = false;
  }
  if (!streaming.texture_streaming) return;
  TextureStreaming& textures = *streaming.texture_streaming;
  const scene::MaterialTextures& arrays = gpu_scene.textures;

  // A finished tier gets the layer's smaller levels from the tier below; the
  // materials follow unless the texture already sits higher.
  for (const auto& [t, tier] : streaming.completions) {
    TextureLayerState& layer = textures.layers[t];
    if (tier == vg::TIER_MIDDLE) {
      scene::copy_texture_layer(arrays.middle, encoder, arrays.base, arrays.blocks, t, t);
      layer.at_middle = true;
      // A texture already in the top tier keeps its materials there.
      if (!layer.at_top) textures.tier_changes.push_back({t, vg::TIER_MIDDLE, t});
    } else if (layer.top_slot) {
      // The slot may have gone to another texture since the completion was queued, in which case
      // nothing is copied. The layer is t in the middle tier but the slot number in the top one.
      scene::copy_texture_layer(arrays.top, encoder, arrays.middle, arrays.blocks, t, *layer.top_slot);
      layer.at_top = true;
      textures.tier_changes.push_back({t, vg::TIER_TOP, *layer.top_slot});
    }
  }
  streaming.completions.clear();

  for (const TierChange& change : textures.tier_changes) {
    for (vg::Material& material : streaming.host_materials) {
      // The sign is tested before the cast, since -1 would otherwise become a huge layer number.
      if (material.texture_layer < 0 || static_cast<std::uint32_t>(material.texture_layer) != change.texture) continue;
      material.texture_tier = change.tier;
      material.texture_slot = change.slot;
    }
    streaming.materials_dirty = true;
  }
  textures.tier_changes.clear();

  if (streaming.materials_dirty && !streaming.host_materials.empty()) {
    streaming.materials_dirty = false;
    // The queue write takes effect before this encoder can be submitted, so passes recorded after
    // the copies see new materials and filled layers together.
    wgpuQueueWriteBuffer(context.queue.get(), gpu_scene.materials.get(), 0, streaming.host_materials.data(),
                         streaming.host_materials.size() * sizeof(vg::Material));
  }
}

}  // namespace tarnwick::render::textures
