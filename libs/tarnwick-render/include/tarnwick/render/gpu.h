#pragma once
// GPU start-up: the instance with its back ends, the adapter, the limit checks
// and fallbacks, the device and its queue, gathered in the GpuContext through
// which every GPU object of the renderer is made.

#include <webgpu/webgpu.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/gpu_context.h"
#include "tarnwick/render/memory.h"
#include "tarnwick/webgpu/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::gpu {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::gpu";

// The GPU layer's back-end variable: a comma-separated list of back-end names
// ("vulkan", "dx12", "metal", "gl", "webgpu").
inline constexpr const char* BACKEND_VARIABLE = "TARNWICK_GPU_BACKEND";

// The back ends used when the variable is not set: Vulkan, Metal, Direct3D 12
// and browser WebGPU. OpenGL only when the variable names it.
std::vector<WGPUBackendType> primary_backends();

// The back ends a list names, in list order without repeats; names are
// compared without case and surrounding blanks, and an unknown name is left
// out with a warning.
std::vector<WGPUBackendType> parse_backends(std::string_view list);

// The back ends from the variable's value (none: the variable is unset).
std::vector<WGPUBackendType> backends_from(const char* variable_value);

// The instance every run makes before gpu::start, with the back ends that
// adapters may come from.
struct Instance {
  webgpu::Instance handle;
  std::vector<WGPUBackendType> backends;
};

// An instance over the back ends of BACKEND_VARIABLE (or the primary set).
Expected<Instance, std::string> create_instance();
Expected<Instance, std::string> create_instance(std::vector<WGPUBackendType> backends);

// Why the GPU failed to start.
struct GpuStartError {
  enum class Kind { NoAdapter, Device, Unsupported };
  Kind kind;
  // The adapter request's error, the device request's error, or the sentence
  // naming the missing limit.
  std::string detail;

  // "no suitable GPU adapter: {}", "could not create a GPU device: {}" or
  // "this GPU is not supported: {}".
  std::string text() const;
};

// "NoAdapter", "Device" or "Unsupported".
std::string_view kind_name(GpuStartError::Kind kind);

// The WebGPU standard's default limits (8 storage buffers, 4 storage
// textures and 16 sampled textures per stage, ...): `--limits webgpu`.
WGPULimits webgpu_default_limits();

// Each of the adapter's limits lowered to the worse of it and the cap's: the
// smaller maximum, the larger minimum offset alignment. An undefined value of
// the cap leaves the adapter's.
WGPULimits lower_limits(const WGPULimits& adapter, const WGPULimits& cap);

// The limits without which no pass can be built; the first one missing, as a
// sentence ("needs 8 storage buffers per stage, has 4").
Expected<void, std::string> check_limits(const WGPULimits& limits);

// How many threads a CPU adapter runs a dispatch on: the CPU driver's own
// setting, LP_NUM_THREADS, when it holds a number (at least 1), else the
// machine's cores. 0 for any other adapter.
std::uint32_t cpu_driver_threads(const webgpu::AdapterDescription& info);

// The most bytes a window's frames may take on the adapter (its
// presentation images, the page over it and the size-dependent targets):
// half the adapter's own memory (its largest device-local heap) where the
// library tells it, leaving the rest to the scene's geometry and textures,
// the passes' fixed maps and other programs; FIXED_FRAME_BUDGET where it
// does not, and on a CPU adapter, whose memory is the machine's, shared
// with everything else. An integrated GPU's memory is the machine's too:
// half the largest heap it shares with the machine (host-visible), never
// less than FIXED_FRAME_BUDGET, for its device-local heap may be only a
// small carve-out.
std::uint64_t frame_budget(const webgpu::AdapterDescription& info);

// The pipeline constant SPREAD_RUNS of a full-screen pass, the runs it
// deals its workgroups out over: the CPU adapter's threads, or 1, which keeps
// the grid's order.
std::pair<std::string, double> spread_runs(const GpuContext& context);

// The adapter's name, as start-up logs it.
std::string adapter_name(const webgpu::AdapterDescription& info);

// Starts the GPU: an adapter from the instance's back ends (able to present to
// `surface` when given), its limits lowered to `limits` when given and
// checked, a device "tarnwick" with those limits and the optional features the
// adapter offers (timestamps, block compression). Logs the adapter and, when
// any is chosen, the fallbacks. Blocks until the device is there.
Expected<GpuContext, GpuStartError> start(const Instance& instance, WGPUSurface surface = nullptr,
                                          const std::optional<WGPULimits>& limits = std::nullopt,
                                          WGPUPowerPreference power_preference = WGPUPowerPreference_HighPerformance);

// ---- Shared helpers: how every pass makes its GPU objects ----

// A buffer or texture as described, counted in the context's memory tally
// under the open scope's pass.
webgpu::Buffer create_buffer(const GpuContext& context, const WGPUBufferDescriptor& desc);
webgpu::Texture create_texture(const GpuContext& context, const WGPUTextureDescriptor& desc);

// A pipeline over a layout made (under the same label) from `layouts`, group i
// from layout i, with the given pipeline-overridable constants.
webgpu::ComputePipeline compute_pipeline(const GpuContext& context, std::string_view label,
                                         const webgpu::ShaderModule& module, std::string_view entry_point,
                                         std::span<const WGPUBindGroupLayout> layouts,
                                         std::span<const std::pair<std::string, double>> constants = {});

// A render pipeline from `desc`, whose layout was made from `layouts` (group
// i from layout i).
webgpu::RenderPipeline render_pipeline(const GpuContext& context, const WGPURenderPipelineDescriptor& desc,
                                       std::span<const WGPUBindGroupLayout> layouts);

// A two-dimensional texture of one mip level, layer and sample, with its
// default view.
struct TextureTarget {
  webgpu::Texture texture;
  webgpu::TextureView view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  WGPUTextureUsage usage = WGPUTextureUsage_None;
};

// A storage texture of at least 1 x 1 texels, usable for sampling and as a
// storage texture plus `extra_usages`.
TextureTarget storage_texture(const GpuContext& context, std::string_view label, std::uint32_t width,
                              std::uint32_t height, WGPUTextureFormat format,
                              WGPUTextureUsage extra_usages = WGPUTextureUsage_None);

// One resource of a bind group: a buffer range, a texture view or a sampler.
// It borrows the object, which must outlive the bind group's creation.
struct Resource {
  WGPUBuffer buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = WGPU_WHOLE_SIZE;
  WGPUTextureView view = nullptr;
  WGPUSampler sampler = nullptr;

  static Resource of(const webgpu::Buffer& buffer, std::uint64_t offset = 0, std::uint64_t size = WGPU_WHOLE_SIZE) {
    return Resource{buffer.get(), offset, size, nullptr, nullptr};
  }
  static Resource of(const webgpu::TextureView& view) { return Resource{nullptr, 0, WGPU_WHOLE_SIZE, view.get(), nullptr}; }
  static Resource of(const webgpu::Sampler& sampler) {
    return Resource{nullptr, 0, WGPU_WHOLE_SIZE, nullptr, sampler.get()};
  }
};

// The binding numbers the resources get: 0, 1, 2 ... in order, except that
// `skipped` is passed over (those at and after it get one more).
std::vector<std::uint32_t> binding_numbers(std::size_t count, std::optional<std::uint32_t> skipped = std::nullopt);

// A bind group with the resources bound at 0, 1, 2 ... in order.
webgpu::BindGroup bind_group(const GpuContext& context, std::string_view label, const webgpu::BindGroupLayout& layout,
                             std::span<const Resource> resources);
// The same with binding `skipped` left unbound: it serves shaders whose
// binding was cut out by a fallback.
webgpu::BindGroup bind_group_skipping(const GpuContext& context, std::string_view label,
                                      const webgpu::BindGroupLayout& layout, std::span<const Resource> resources,
                                      std::uint32_t skipped);

// Sizes of the GPU records of the scene.
inline constexpr std::size_t CLUSTER_RECORD_SIZE = 48;
inline constexpr std::size_t INSTANCE_RECORD_SIZE = 208;
inline constexpr std::size_t LIGHT_RECORD_SIZE = 32;
inline constexpr std::size_t MATERIAL_RECORD_SIZE = 64;

// A storage buffer (also a copy destination) filled through a mapping at
// creation with `records`, whose length must be a multiple of the record
// size; an empty list gives one record of zero bytes.
webgpu::Buffer record_buffer(const GpuContext& context, std::string_view label, std::span<const std::byte> records,
                             std::size_t record_size);

template <class T>
concept GpuRecord = std::is_trivially_copyable_v<T>;

template <GpuRecord T>
  requires(sizeof(T) == CLUSTER_RECORD_SIZE)
webgpu::Buffer cluster_records_buffer(const GpuContext& context, std::string_view label, std::span<const T> records) {
  return record_buffer(context, label, std::as_bytes(records), CLUSTER_RECORD_SIZE);
}
template <GpuRecord T>
  requires(sizeof(T) == INSTANCE_RECORD_SIZE)
webgpu::Buffer instance_records_buffer(const GpuContext& context, std::string_view label, std::span<const T> records) {
  return record_buffer(context, label, std::as_bytes(records), INSTANCE_RECORD_SIZE);
}
template <GpuRecord T>
  requires(sizeof(T) == LIGHT_RECORD_SIZE)
webgpu::Buffer light_records_buffer(const GpuContext& context, std::string_view label, std::span<const T> records) {
  return record_buffer(context, label, std::as_bytes(records), LIGHT_RECORD_SIZE);
}
template <GpuRecord T>
  requires(sizeof(T) == MATERIAL_RECORD_SIZE)
webgpu::Buffer material_records_buffer(const GpuContext& context, std::string_view label, std::span<const T> records) {
  return record_buffer(context, label, std::as_bytes(records), MATERIAL_RECORD_SIZE);
}

}  // namespace tarnwick::render::gpu
