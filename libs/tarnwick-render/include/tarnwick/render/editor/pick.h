#pragma once
// Picking: what instance is drawn under one pixel and at what depth, read
// from the visibility buffer after the resolve, for an editor that selects
// what is on the screen. A caller leaves a request (a position as fractions
// of the render size); the next frame that can serve it runs a one-thread
// pass "pick" and copies the answer out, and after that frame's submission
// the answer is read back; it is there to take once the mapping completed.
// At most one pick is in flight: a request made meanwhile waits (a newer one
// replaces it).

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::pick {

// Twin of `Picked` in "editor/pick.wgsl": the answer as the shader writes it.
struct Picked {
  std::uint32_t found = 0;  // 0 for sky or nothing
  std::uint32_t instance = 0;
  float depth = 0.0f;       // reversed depth, as the visibility buffer holds it
  std::uint32_t pad = 0;
  friend bool operator==(const Picked&, const Picked&) = default;
};
static_assert(sizeof(Picked) == 16);

// Twin of `PickParams` in "editor/pick.wgsl".
struct PickParams {
  glm::uvec2 pixel{0};
  std::uint32_t width = 0;
  std::uint32_t pad = 0;
};
static_assert(sizeof(PickParams) == 16);

struct Picker {
  // Fractions of the render width and height from the top left.
  std::optional<std::pair<float, float>> request;
  // A pick was encoded this frame and its read-back is still to be started.
  bool awaiting = false;
  // The last answer read back, until it is taken.
  std::optional<Picked> answer;
  // Made the first time a request is served.
  webgpu::BindGroupLayout layout;      // "pick"
  webgpu::ComputePipeline pipeline;    // "pick"
  webgpu::Buffer params;               // "pick params"
  webgpu::Buffer result;               // "pick result"
  std::optional<profiler::Readback> staging;  // "pick staging"
};

// The pixel a request picks: clamped to 0..1, scaled to the size, at most
// (width - 1, height - 1).
glm::uvec2 pixel_of(std::pair<float, float> request, std::uint32_t width, std::uint32_t height);

// Called every frame after the resolve: serves the waiting request unless a
// pick is still in flight.
void encode(Picker& picker, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer& visibility_depth, const webgpu::Buffer& visibility_ids,
            const webgpu::Buffer& visible_clusters, std::uint32_t width, std::uint32_t height);

// After the frame's submission: asks for the answer the frame copied out.
void request_map(Picker& picker);

// Moves an answer whose read-back has completed into `answer`.
void collect(Picker& picker);

// The answer once it has arrived, given once.
std::optional<Picked> take(Picker& picker);

}  // namespace tarnwick::render::pick
