#pragma once
// The GPU context: the device, its queue and what start-up chose for it,
// through which every GPU object of the renderer is made. Only the record:
// below the caches that keep what it makes, and below start-up (gpu.h),
// which fills it in.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick/render/memory.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::shader_cache {
class Store;
}

namespace tarnwick::render::gpu {

// The limit fallbacks, each chosen when the device's limit is below what the
// renderer's usual bindings need.
struct Fallbacks {
  bool separate_depth = false;            // maxStorageTexturesPerShaderStage < 5
  bool ocean_depth_from_pyramid = false;  // maxSampledTexturesPerShaderStage < 17
  bool pool_in_one_binding = false;       // maxStorageBuffersPerShaderStage < 11

  bool any() const { return separate_depth || ocean_depth_from_pyramid || pool_in_one_binding; }
  bool operator==(const Fallbacks&) const = default;
};

// The fallbacks a device with these limits needs (defined with GPU start-up;
// declared here so the caches can key what they keep by them).
Fallbacks choose_fallbacks(const WGPULimits& limits);

// "Fallbacks { separate_depth: true, ocean_depth_from_pyramid: false, pool_in_one_binding: true }"
std::string debug_text(const Fallbacks& fallbacks);

// The frames' memory where the adapter's own is not known, or is the
// machine's (a CPU adapter such as lavapipe), and the least an integrated
// GPU's frames get: 1.5 GiB, which holds a 4K window's frames at its own
// size (about 1.4 GiB with the menus' page) and keeps the whole game within
// 4 GB on a CPU adapter.
inline constexpr std::uint64_t FIXED_FRAME_BUDGET = 3ull << 29;

struct GpuContext {
  webgpu::AdapterDescription info;
  // The instance the adapter came from: the frame polls it for callbacks.
  webgpu::Instance instance;
  webgpu::Adapter adapter;
  webgpu::Device device;
  webgpu::Queue queue;
  // Where the device's uncaptured errors go (logged unless a handler is set).
  std::shared_ptr<webgpu::ErrorRoute> errors;
  // The limits the device was created with.
  WGPULimits limits = WGPU_LIMITS_INIT;
  // Block compression (texture-compression-bc) is enabled.
  bool compressed_textures = false;
  // Timestamp queries (timestamp-query) are enabled.
  bool timestamp_query = false;
  // Timestamps may be written by the command encoder itself, between passes.
  bool encoder_timestamps = false;
  Fallbacks fallbacks;
  // On a CPU adapter, how many threads it shares a dispatch's workgroups
  // between (0 on a GPU): the full-screen passes deal their workgroups out
  // over that many runs.
  std::uint32_t cpu_threads = 0;
  // The most bytes the frames of a window may take (gpu::frame_budget).
  std::uint64_t frame_budget = FIXED_FRAME_BUDGET;
  // Where the one-off bakes are kept between starts (none: baked every time).
  std::optional<std::filesystem::path> bake_folder;
  // Where the device keeps what the library compiles, with its counts (none
  // without a bake folder, or for a device made elsewhere).
  const shader_cache::Store* shader_cache = nullptr;
  // Told how many of the renderer's shaders are compiled, of how many, while
  // its creation waits for them (the loading screen's progress).
  std::function<void(std::uint32_t done, std::uint32_t total)> compile_progress;
  // What the buffers and textures made through the gpu helpers (gpu.h) hold,
  // by pass (shared by the context's copies).
  std::shared_ptr<memory::MemoryTally> memory = std::make_shared<memory::MemoryTally>();

  // The same objects as the GPU layer's record, for its waits and reads.
  webgpu::Gpu gpu() const { return webgpu::Gpu{instance, adapter, device, queue, errors}; }
  // Delivers finished callbacks without waiting: the frame's one poll.
  void poll() const { webgpu::process_events(instance); }
};

}  // namespace tarnwick::render::gpu
