/*
 * Brings up the renderer's GPU: turns a list of back ends into an adapter, then a device, and
 * fills a GpuContext with the handles and the settings derived from them. A caller makes an
 * Instance first, which carries the ordered back-end list, and passes it to start(), which tries
 * those back ends in turn. The adapter's limits, lowered by the caller's cap if there is one,
 * become a single set of values that passes the minimum check, is requested from the device, keys
 * the shader cache and selects the fallbacks. Failures travel back as Expected values, with plain
 * strings inside the helpers and a GpuStartError with a kind from start().
 */
#include "tarnwick/render/gpu.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/ranges.h>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/shader_cache.h"

namespace tarnwick::render::gpu {
namespace {

// The casts to unsigned char matter: std::isspace and std::tolower are undefined for negative char
// values, which bytes above 127 can be.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects a name already lowered and trimmed. One name may stand for two back ends, as "gl" does,
// and an empty result means the name is unknown.
std::vector<WGPUBackendType> backends_named(std::string_view name) {
  if (name == "vulkan" || name == "vk") return {WGPUBackendType_Vulkan};
  if (name == "dx12" || name == "d3d12") return {WGPUBackendType_D3D12};
  if (name == "metal" || name == "mtl") return {WGPUBackendType_Metal};
  if (name == "gl" || name == "gles" || name == "opengl") return {WGPUBackendType_OpenGL, WGPUBackendType_OpenGLES};
  if (name == "webgpu") return {WGPUBackendType_WebGPU};
  return {};
}

// What an adapter request answered; the callback may come after the wait
// gave up, so it holds a reference of its own.
struct AdapterReply {
  WGPURequestAdapterStatus status{};
  webgpu::Adapter adapter;
  std::string message;
};

// Runs once per request and takes over the heap-allocated shared_ptr passed as userdata1.
void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* userdata1,
                void*) {
  // Wrapped before anything else happens, so the handle has an owner whichever way the body below
  // ends.
  webgpu::Adapter owned = webgpu::Adapter::adopt(adapter);
  callback_boundary([&] {
    // The unique_ptr deletes the heap slot on leaving, which drops the callback's reference to the
    // reply. If the requester has already returned, that was the last reference and the reply is
    // destroyed here, together with any adapter in it.
    std::unique_ptr<std::shared_ptr<AdapterReply>> slot(static_cast<std::shared_ptr<AdapterReply>*>(userdata1));
    AdapterReply& reply = **slot;
    reply.status = status;
    reply.adapter = std::move(owned);
    // Copied into a string because the message view is valid only during the callback.
    reply.message = std::string(webgpu::text(message));
  });
}

// One adapter request on one back end. An adapter of another back end (Dawn
// answers with its Null adapter when nothing qualifies) is no answer.
Expected<webgpu::Adapter, std::string> request_adapter(const Instance& instance, WGPUBackendType backend,
                                                       WGPUSurface surface, WGPUPowerPreference power) {
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  options.powerPreference = power;
  options.backendType = backend;
  options.compatibleSurface = surface;
  options.forceFallbackAdapter = WGPU_FALSE;

  auto reply = std::make_shared<AdapterReply>();
  WGPURequestAdapterCallbackInfo info = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  // In this mode the callback fires only while the instance's events are processed or its future
  // is waited on, so it needs the wait below to make progress.
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.callback = on_adapter;
  // A second reference on the heap, released by on_adapter. The local one keeps the reply readable
  // after the callback has dropped its own.
  info.userdata1 = new std::shared_ptr<AdapterReply>(reply);
  const WGPUFuture future = wgpuInstanceRequestAdapter(instance.handle.get(), &options, info);
  // Returning here releases only the local reference; a late callback still writes into a live
  // reply.
  if (auto waited = webgpu::wait(instance.handle, future); !waited) return unexpected(waited.error().message);
  if (reply->status != WGPURequestAdapterStatus_Success || !reply->adapter) {
    return unexpected(reply->message.empty() ? std::string("none was found") : reply->message);
  }
  const webgpu::AdapterDescription description = webgpu::describe(reply->adapter);
  if (description.backend != backend) {
    return unexpected(fmt::format("the request answered with a {} adapter", webgpu::backend_name(description.backend)));
  }
  // The explicit move is needed because the adapter is a member of a shared object, which a return
  // statement would otherwise copy.
  return std::move(reply->adapter);
}

// The order of instance.backends is the order of preference: the first back end that answers wins
// and later ones are not asked. If all fail, the error lists one reason per back end, in the order
// tried.
Expected<webgpu::Adapter, std::string> pick_adapter(const Instance& instance, WGPUSurface surface,
                                                    WGPUPowerPreference power) {
  if (instance.backends.empty()) return unexpected(std::string("no GPU back end is enabled"));
  std::vector<std::string> reasons;
  for (WGPUBackendType backend : instance.backends) {
    auto adapter = request_adapter(instance, backend, surface, power);
    if (adapter) return adapter;
    reasons.push_back(fmt::format("{}: {}", webgpu::backend_name(backend), adapter.error()));
  }
  return unexpected(fmt::format("{}", fmt::join(reasons, "; ")));
}

// Must stay identical to the lead-in that GpuStartError::text() writes for Kind::Device, or the
// phrase would appear twice in the message.
constexpr std::string_view DEVICE_PREFIX = "could not create a GPU device: ";

// The device request's own reason, without the GPU layer's lead-in (which
// the error's text gives once).
std::string device_reason(std::string message) {
  // rfind with position 0 tests only the start of the string, so the same words further in are
  // left alone.
  if (message.rfind(DEVICE_PREFIX, 0) == 0) message.erase(0, DEVICE_PREFIX.size());
  return message;
}

}  // namespace

// Listed in the order they are tried. OpenGL and OpenGLES are absent, so with the variable unset
// they are not tried.
std::vector<WGPUBackendType> primary_backends() {
  return {WGPUBackendType_Vulkan, WGPUBackendType_Metal, WGPUBackendType_D3D12, WGPUBackendType_WebGPU};
}

// Keeps the order of first mention and drops duplicates. For example " Vulkan, gl,vk," gives
// Vulkan, OpenGL, OpenGLES: "vk" repeats the first entry and the empty piece after the last comma
// is skipped without a warning.
std::vector<WGPUBackendType> parse_backends(std::string_view list) {
  std::vector<WGPUBackendType> out;
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, the npos count makes substr take the whole remainder, so the last name is
    // handled before the loop breaks.
    const std::string name = lower_trimmed(list.substr(0, comma));
    if (!name.empty()) {
      const auto named = backends_named(name);
      if (named.empty()) log::warn(LOG_TARGET, "{} names no GPU back end: \"{}\"", BACKEND_VARIABLE, name);
      for (WGPUBackendType backend : named) {
        if (std::find(out.begin(), out.end(), backend) == out.end()) out.push_back(backend);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Unset and set-but-useless differ: null gives the primary list, while a blank value or one with
// only unknown names gives an empty list, which pick_adapter reports as no back end enabled.
std::vector<WGPUBackendType> backends_from(const char* variable_value) {
  if (variable_value == nullptr) return primary_backends();
  return parse_backends(variable_value);
}

// The list does not affect the creation of the handle; it is only stored beside it for
// pick_adapter to walk later.
Expected<Instance, std::string> create_instance(std::vector<WGPUBackendType> backends) {
  auto handle = webgpu::create_instance();
  if (!handle) return unexpected(handle.error().message);
  return Instance{std::move(*handle), std::move(backends)};
}

Expected<Instance, std::string> create_instance() { return create_instance(backends_from(std::getenv(BACKEND_VARIABLE))); }

std::string debug_text(const Fallbacks& f) {
  return fmt::format("Fallbacks {{ separate_depth: {}, ocean_depth_from_pyramid: {}, pool_in_one_binding: {} }}",
                     f.separate_depth, f.ocean_depth_from_pyramid, f.pool_in_one_binding);
}

// Each fallback turns on when its limit is one or more short of what the full path needs. The
// values of webgpu_default_limits() (4 storage textures, 16 sampled textures, 8 storage buffers)
// turn on all three.
Fallbacks choose_fallbacks(const WGPULimits& limits) {
  Fallbacks f;
  f.separate_depth = limits.maxStorageTexturesPerShaderStage < 5;
  f.ocean_depth_from_pyramid = limits.maxSampledTexturesPerShaderStage < 17;
  f.pool_in_one_binding = limits.maxStorageBuffersPerShaderStage < 11;
  return f;
}

// With no default case, the compiler can warn when a new kind is added without a name here; a
// value outside the enum ends in fatal.
std::string_view kind_name(GpuStartError::Kind kind) {
  switch (kind) {
    case GpuStartError::Kind::NoAdapter:
      return "NoAdapter";
    case GpuStartError::Kind::Device:
      return "Device";
    case GpuStartError::Kind::Unsupported:
      return "Unsupported";
  }
  fatal("an unnamed start-up error kind");
}

// detail holds only the reason, and the lead-in for its kind is added here.
std::string GpuStartError::text() const {
  switch (kind) {
    case Kind::NoAdapter:
      return fmt::format("no suitable GPU adapter: {}", detail);
    case Kind::Device:
      return fmt::format("could not create a GPU device: {}", detail);
    case Kind::Unsupported:
      return fmt::format("this GPU is not supported: {}", detail);
  }
  fatal("an unnamed start-up error kind");
}

// Every limit that lower_limits compares is set, so used as a cap this leaves none at the
// adapter's own value, unless that is already the stricter one.
WGPULimits webgpu_default_limits() {
  WGPULimits l = WGPU_LIMITS_INIT;
  l.maxTextureDimension1D = 8192;
  l.maxTextureDimension2D = 8192;
  l.maxTextureDimension3D = 2048;
  l.maxTextureArrayLayers = 256;
  l.maxBindGroups = 4;
  l.maxBindGroupsPlusVertexBuffers = 24;
  l.maxBindingsPerBindGroup = 1000;
  l.maxDynamicUniformBuffersPerPipelineLayout = 8;
  l.maxDynamicStorageBuffersPerPipelineLayout = 4;
  l.maxSampledTexturesPerShaderStage = 16;
  l.maxSamplersPerShaderStage = 16;
  l.maxStorageBuffersPerShaderStage = 8;
  l.maxStorageTexturesPerShaderStage = 4;
  l.maxUniformBuffersPerShaderStage = 12;
  l.maxUniformBufferBindingSize = 65536;
  l.maxStorageBufferBindingSize = 134217728;
  l.minUniformBufferOffsetAlignment = 256;
  l.minStorageBufferOffsetAlignment = 256;
  l.maxVertexBuffers = 8;
  l.maxBufferSize = 268435456;
  l.maxVertexAttributes = 16;
  l.maxVertexBufferArrayStride = 2048;
  l.maxInterStageShaderVariables = 16;
  l.maxColorAttachments = 8;
  l.maxColorAttachmentBytesPerSample = 32;
  l.maxComputeWorkgroupStorageSize = 16384;
  l.maxComputeInvocationsPerWorkgroup = 256;
  l.maxComputeWorkgroupSizeX = 256;
  l.maxComputeWorkgroupSizeY = 256;
  l.maxComputeWorkgroupSizeZ = 64;
  l.maxComputeWorkgroupsPerDimension = 65535;
  l.maxImmediateSize = 0;
  return l;
}

// Gives the stricter of the two values for each limit. A cap field left undefined keeps the
// adapter's value, so a caller can cap just a few fields of WGPU_LIMITS_INIT. A limit added to
// WGPULimits needs a line here, or the cap has no effect on it.
WGPULimits lower_limits(const WGPULimits& adapter, const WGPULimits& cap) {
  WGPULimits out = adapter;
  // The copy must not carry along a pointer to the adapter's extension chain, whose lifetime
  // belongs to someone else.
  out.nextInChain = nullptr;
  const auto smaller32 = [](std::uint32_t& v, std::uint32_t c) {
    if (c != WGPU_LIMIT_U32_UNDEFINED) v = std::min(v, c);
  };
  // The 64-bit limits have their own undefined marker, so they can't share the 32-bit helper.
  const auto smaller64 = [](std::uint64_t& v, std::uint64_t c) {
    if (c != WGPU_LIMIT_U64_UNDEFINED) v = std::min(v, c);
  };
  // For alignments the larger value is the stricter: an adapter that allows 64 under a cap of 256
  // gives 256. The undefined test is essential here, since the marker is the largest 32-bit value
  // and max would pick it.
  const auto larger32 = [](std::uint32_t& v, std::uint32_t c) {
    if (c != WGPU_LIMIT_U32_UNDEFINED) v = std::max(v, c);
  };
  smaller32(out.maxTextureDimension1D, cap.maxTextureDimension1D);
  smaller32(out.maxTextureDimension2D, cap.maxTextureDimension2D);
  smaller32(out.maxTextureDimension3D, cap.maxTextureDimension3D);
  smaller32(out.maxTextureArrayLayers, cap.maxTextureArrayLayers);
  smaller32(out.maxBindGroups, cap.maxBindGroups);
  smaller32(out.maxBindGroupsPlusVertexBuffers, cap.maxBindGroupsPlusVertexBuffers);
  smaller32(out.maxBindingsPerBindGroup, cap.maxBindingsPerBindGroup);
  smaller32(out.maxDynamicUniformBuffersPerPipelineLayout, cap.maxDynamicUniformBuffersPerPipelineLayout);
  smaller32(out.maxDynamicStorageBuffersPerPipelineLayout, cap.maxDynamicStorageBuffersPerPipelineLayout);
  smaller32(out.maxSampledTexturesPerShaderStage, cap.maxSampledTexturesPerShaderStage);
  smaller32(out.maxSamplersPerShaderStage, cap.maxSamplersPerShaderStage);
  smaller32(out.maxStorageBuffersPerShaderStage, cap.maxStorageBuffersPerShaderStage);
  smaller32(out.maxStorageTexturesPerShaderStage, cap.maxStorageTexturesPerShaderStage);
  smaller32(out.maxUniformBuffersPerShaderStage, cap.maxUniformBuffersPerShaderStage);
  smaller64(out.maxUniformBufferBindingSize, cap.maxUniformBufferBindingSize);
  smaller64(out.maxStorageBufferBindingSize, cap.maxStorageBufferBindingSize);
  larger32(out.minUniformBufferOffsetAlignment, cap.minUniformBufferOffsetAlignment);
  larger32(out.minStorageBufferOffsetAlignment, cap.minStorageBufferOffsetAlignment);
  smaller32(out.maxVertexBuffers, cap.maxVertexBuffers);
  smaller64(out.maxBufferSize, cap.maxBufferSize);
  smaller32(out.maxVertexAttributes, cap.maxVertexAttributes);
  smaller32(out.maxVertexBufferArrayStride, cap.maxVertexBufferArrayStride);
  smaller32(out.maxInterStageShaderVariables, cap.maxInterStageShaderVariables);
  smaller32(out.maxColorAttachments, cap.maxColorAttachments);
  smaller32(out.maxColorAttachmentBytesPerSample, cap.maxColorAttachmentBytesPerSample);
  smaller32(out.maxComputeWorkgroupStorageSize, cap.maxComputeWorkgroupStorageSize);
  smaller32(out.maxComputeInvocationsPerWorkgroup, cap.maxComputeInvocationsPerWorkgroup);
  smaller32(out.maxComputeWorkgroupSizeX, cap.maxComputeWorkgroupSizeX);
  smaller32(out.maxComputeWorkgroupSizeY, cap.maxComputeWorkgroupSizeY);
  smaller32(out.maxComputeWorkgroupSizeZ, cap.maxComputeWorkgroupSizeZ);
  smaller32(out.maxComputeWorkgroupsPerDimension, cap.maxComputeWorkgroupsPerDimension);
  smaller32(out.maxImmediateSize, cap.maxImmediateSize);
  return out;
}

// These are the floor even with every fallback on; choose_fallbacks deals with limits between this
// floor and the full path's needs.
Expected<void, std::string> check_limits(const WGPULimits& limits) {
  constexpr std::uint32_t storage_buffers = 8;
  constexpr std::uint32_t storage_textures = 4;
  if (limits.maxStorageBuffersPerShaderStage < storage_buffers) {
    return unexpected(fmt::format("needs {} storage buffers per stage, has {}", storage_buffers,
                                  limits.maxStorageBuffersPerShaderStage));
  }
  if (limits.maxStorageTexturesPerShaderStage < storage_textures) {
    return unexpected(fmt::format("needs {} storage textures per stage, has {}", storage_textures,
                                  limits.maxStorageTexturesPerShaderStage));
  }
  return {};
}

// Returns 0 for an adapter that is not a CPU one, and at least 1 otherwise.
std::uint32_t cpu_driver_threads(const webgpu::AdapterDescription& info) {
  if (info.type != WGPUAdapterType_CPU) return 0;
  if (const char* set = std::getenv("LP_NUM_THREADS")) {
    const std::string_view text(set);
    std::uint32_t n = 0;
    // The whole text must be a number: "8" gives 8 and "5000" is clamped to 1024, while "8x", " 8"
    // or an empty value falls through to the hardware count.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // With 0 the driver runs a dispatch on its own thread: one run.
    if (error == std::errc{} && end == text.data() + text.size()) return std::clamp(n, 1u, 1024u);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound.
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The largest of the adapter's heaps that have every one of `properties`,
// in bytes; 0 when none has them.
std::uint64_t largest_heap(const webgpu::AdapterDescription& info, WGPUHeapProperty properties) {
  std::uint64_t largest = 0;
  for (const webgpu::MemoryHeap& heap : info.heaps) {
    // Comparing with the full mask demands all the requested bits; a plain non-zero test would
    // accept a heap that has just one of them.
    if ((heap.properties & properties) == properties) largest = std::max(largest, heap.size);
  }
  return largest;
}

}  // namespace

// Half of the memory the adapter draws on, in bytes. An integrated GPU with a 512 MiB device-local
// heap and a 12 GiB host-visible one gets 6 GiB; a discrete one with 8 GiB of device-local memory
// gets 4 GiB.
std::uint64_t frame_budget(const webgpu::AdapterDescription& info) {
  if (info.type == WGPUAdapterType_CPU) return FIXED_FRAME_BUDGET;
  if (info.type == WGPUAdapterType_IntegratedGPU) {
    // Every heap of an integrated GPU lies in the machine's memory; the one
    // it draws from is the largest the machine shares with it (host-visible):
    // the one heap of most, or the shared heap beside a small device-local
    // carve-out (often 512 MiB) that others report.
    return std::max(FIXED_FRAME_BUDGET, largest_heap(info, WGPUHeapProperty_HostVisible) / 2);
  }
  const std::uint64_t own_memory = largest_heap(info, WGPUHeapProperty_DeviceLocal);
  // FIXED_FRAME_BUDGET stands in only when no device-local heap is reported; unlike the integrated
  // case, it is no lower bound here.
  return own_memory == 0 ? FIXED_FRAME_BUDGET : own_memory / 2;
}

// cpu_threads is 0 on adapters that are not CPU ones, so they get 1 run; a CPU driver with 8
// threads gets 8.
std::pair<std::string, double> spread_runs(const GpuContext& context) {
  return {"SPREAD_RUNS", std::max(context.cpu_threads, 1u)};
}

std::string adapter_name(const webgpu::AdapterDescription& info) {
  return info.device.empty() ? info.description : info.device;
}

Expected<GpuContext, GpuStartError> start(const Instance& instance, WGPUSurface surface,
                                          const std::optional<WGPULimits>& limits,
                                          WGPUPowerPreference power_preference) {
  using Kind = GpuStartError::Kind;
  auto adapter = pick_adapter(instance, surface, power_preference);
  if (!adapter) return unexpected(GpuStartError{Kind::NoAdapter, adapter.error()});

  WGPULimits granted = WGPU_LIMITS_INIT;
  if (wgpuAdapterGetLimits(adapter->get(), &granted) != WGPUStatus_Success) {
    return unexpected(GpuStartError{Kind::NoAdapter, "the adapter did not report its limits"});
  }
  granted.nextInChain = nullptr;
  // The cap has to be applied before the check, so a cap that is too low is reported as
  // Unsupported just like a weak adapter.
  if (limits) granted = lower_limits(granted, *limits);
  if (auto checked = check_limits(granted); !checked) {
    return unexpected(GpuStartError{Kind::Unsupported, checked.error()});
  }

  webgpu::DeviceOptions options;
  options.label = "tarnwick";
  options.optional_features = {WGPUFeatureName_TimestampQuery, WGPUFeatureName_TextureCompressionBC};
  // A device gets only the default limits unless higher ones are requested, so the adapter's
  // better values must be asked for explicitly.
  options.required_limits = granted;
  // Timestamps written by the encoder between passes are one of Dawn's
  // unsafe APIs; unquantised timestamps make short sections measurable.
  options.toggles.enabled = {"allow_unsafe_apis"};
  options.toggles.disabled = {"timestamp_quantization"};
  // Taken while the adapter is still held here, because the cache key needs it before the device
  // request and the adapter is moved into the context afterwards.
  const webgpu::AdapterDescription info = webgpu::describe(*adapter);
  const std::optional<std::filesystem::path> bake_folder = bake_cache::default_folder();
  // Stays null when there is no bake folder, and start-up then goes on without a shader cache. The
  // context keeps this plain pointer without owning the store.
  shader_cache::Store* shaders = nullptr;
  if (bake_folder) {
    // What an earlier run was writing when it ended is never read; it only
    // takes room.
    (void)bake_cache::remove_leftovers(*bake_folder);
    (void)bake_cache::remove_leftovers(*bake_folder / shader_cache::FOLDER_NAME);
    // The store is chosen by adapter description and lowered limits, so a run with a different cap
    // asks for its store with a different setup.
    shaders = &shader_cache::store_for(*bake_folder, bake_cache::device_setup(info, granted));
  }
  options.blob_cache = shaders;
  auto device = webgpu::request_device(instance.handle, *adapter, options);
  if (!device) return unexpected(GpuStartError{Kind::Device, device_reason(device.error().message)});

  GpuContext context;
  context.info = info;
  context.instance = instance.handle;
  context.adapter = std::move(*adapter);
  context.device = device->device;
  context.queue = device->queue;
  context.errors = device->errors;
  context.limits = granted;
  // Both features were requested as optional, so the device itself is asked what it has.
  context.compressed_textures = wgpuDeviceHasFeature(context.device.get(), WGPUFeatureName_TextureCompressionBC);
  context.timestamp_query = wgpuDeviceHasFeature(context.device.get(), WGPUFeatureName_TimestampQuery);
  // Needs no query of its own: the allow_unsafe_apis toggle set above permits encoder timestamps
  // wherever timestamp queries exist.
  context.encoder_timestamps = context.timestamp_query;
  context.cpu_threads = cpu_driver_threads(context.info);
  context.frame_budget = frame_budget(context.info);
  context.bake_folder = bake_folder;
  context.shader_cache = shaders;

  log::info(LOG_TARGET, "using {} ({})", adapter_name(context.info), webgpu::backend_name(context.info.backend));
  // Uses the limits the device was requested with, not the adapter's raw ones, so a lower cap also
  // brings in the fallbacks.
  context.fallbacks = choose_fallbacks(granted);
  if (context.fallbacks.any()) {
    log::info(LOG_TARGET, "with fallbacks for its limits: {}", debug_text(context.fallbacks));
  }
  return context;
}

}  // namespace tarnwick::render::gpu
