/*
 * Builds the bind group layout through which compute shaders read the environment: frame, volume
 * and cloud uniforms, the volume atlas, sky and cloud textures and two filtering samplers. Its one
 * function chains entries on a builder and finishes them into a layout.
 */
#include "tarnwick/render/common/environment.h"

#include "layout_entries.h"

namespace tarnwick::render::environment {

webgpu::BindGroupLayout bind_group_layout(const gpu::GpuContext& context) {
  // Order is the contract here: the trailing numbers count the calls from 0 to 10, so an entry put
  // in the middle moves the later ones.
  return vg::LayoutEntries(WGPUShaderStage_Compute)
      .uniform()                                                                      // 0 frame
      .uniform()                                                                      // 1 volume parameters
      .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)              // 2 volume atlas
      .sampler(WGPUSamplerBindingType_Filtering)                                      // 3 clamp
      .texture(WGPUTextureSampleType_Float)                                           // 4 transmittance
      .texture(WGPUTextureSampleType_Float)                                           // 5 sky view
      .sampler(WGPUSamplerBindingType_Filtering)                                      // 6 repeat
      .texture(WGPUTextureSampleType_Float)                                           // 7 cloud sky
      .texture(WGPUTextureSampleType_Float)                                           // 8 cloud shadow map
      .uniform()                                                                      // 9 cloud parameters
      .texture(WGPUTextureSampleType_Float)                                           // 10 cloud shadow mean
      .finish(context, LABEL);
}

}  // namespace tarnwick::render::environment
