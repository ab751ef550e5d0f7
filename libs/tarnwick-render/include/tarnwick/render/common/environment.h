#pragma once
// Bind group 1 of every lighting pass, "environment": the frame constants,
// the GI volume, the sky tables and the clouds, which "common/environment.wgsl"
// declares together with the functions that read them. The layout is made
// once and shared by every pipeline that includes that file; the renderer
// makes the bind groups over it.

#include <cstdint>
#include <string_view>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::environment {

inline constexpr std::string_view LABEL = "environment";

// Binding numbers of the group, all visible to compute shaders.
inline constexpr std::uint32_t FRAME = 0;              // uniform `Frame` ("frame")
inline constexpr std::uint32_t VOLUME_PARAMS = 1;      // uniform `VolumeParams` ("gi volume")
inline constexpr std::uint32_t VOLUME_ATLAS = 2;       // 3-D float texture, filterable ("gi atlas")
inline constexpr std::uint32_t CLAMP_SAMPLER = 3;      // filtering sampler ("environment clamp")
inline constexpr std::uint32_t TRANSMITTANCE_LUT = 4;  // 2-D float texture ("sky transmittance")
inline constexpr std::uint32_t SKY_VIEW_LUT = 5;       // 2-D float texture ("sky view")
inline constexpr std::uint32_t REPEAT_SAMPLER = 6;     // filtering sampler ("environment repeat")
inline constexpr std::uint32_t CLOUD_SKY = 7;          // 2-D float texture: the cloud panorama
inline constexpr std::uint32_t CLOUD_SHADOW_MAP = 8;   // 2-D float texture: light reaching the ground
inline constexpr std::uint32_t CLOUDS = 9;             // uniform `CloudParams` ("cloud params")
inline constexpr std::uint32_t CLOUD_SHADOW_MEAN = 10; // 2-D float texture of one texel
inline constexpr std::uint32_t BINDING_COUNT = 11;

// Byte sizes of the two records the group binds besides the frame uniform.
inline constexpr std::uint64_t VOLUME_PARAMS_SIZE = 96;  // five vec4 levels, resolution, its inverse, two pads
inline constexpr std::uint64_t CLOUD_PARAMS_SIZE = 80;

// The layout "environment" with the eleven entries above. Every texture is
// a filterable float texture: the formats bound there must be filterable.
webgpu::BindGroupLayout bind_group_layout(const gpu::GpuContext& context);

}  // namespace tarnwick::render::environment
