#pragma once
// Picking: what instance is drawn under one pixel, read from the visibility
// buffer after the resolve. This is a stand-in: a request waits in the
// picker and is never served.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::pick {

// The answer as the shader writes it.
struct Picked {
  std::uint32_t found = 0;  // 0 for sky or nothing
  std::uint32_t instance = 0;
  float depth = 0.0f;       // reversed depth
  std::uint32_t pad = 0;
};
static_assert(sizeof(Picked) == 16);

struct Picker {
  // Fractions of the render width and height from the top left.
  std::optional<std::pair<float, float>> request;
  // A pick was encoded this frame and its read-back is still to be started.
  bool awaiting = false;
  std::shared_ptr<profiler::ReadbackSlot> slot = std::make_shared<profiler::ReadbackSlot>();
};

// The pixel a request picks: clamped to 0..1, scaled to the size, at most
// (width - 1, height - 1).
glm::uvec2 pixel_of(std::pair<float, float> request, std::uint32_t width, std::uint32_t height);

// Called every frame after the resolve.
void encode(Picker& picker, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& visibility_depth, const webgpu::Buffer& visibility_ids,
            const webgpu::Buffer& visible_clusters, std::uint32_t width, std::uint32_t height);

}  // namespace tarnwick::render::pick
