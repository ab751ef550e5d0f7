#include "tarnwick/webgpu/gpu.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/timeout_scale.h"

namespace tarnwick::webgpu {
namespace {

// What a one-shot callback answered. The library calls each such callback
// exactly once, possibly after our wait gave up, so the callback owns a
// reference to the reply of its own. A status of 0 is no status: every
// success status is 1.
template <class Status>
struct Reply {
  Status status{};
  std::string message;
};
template <class Status, class Object>
struct ReplyWith : Reply<Status> {
  Object object;
};

template <class T>
std::shared_ptr<T> take(void* userdata) {
  std::unique_ptr<std::shared_ptr<T>> owned(static_cast<std::shared_ptr<T>*>(userdata));
  return std::move(*owned);
}

// Callbacks that answer a status and a message (queue done, buffer mapped).
template <class Status>
void on_reply(Status status, WGPUStringView message, void* userdata1, void*) {
  callback_boundary([&] {
    auto reply = take<Reply<Status>>(userdata1);
    reply->status = status;
    reply->message = std::string(text(message));
  });
}

// Callbacks that also hand over a new object (adapter, device).
template <class Status, class Object>
void on_reply_with(Status status, typename Object::raw_type object, WGPUStringView message, void* userdata1,
                   void*) {
  // Adopted before anything can fail, so that the reference is never lost.
  Object owned = Object::adopt(object);
  callback_boundary([&] {
    auto reply = take<ReplyWith<Status, Object>>(userdata1);
    reply->status = status;
    reply->object = std::move(owned);
    reply->message = std::string(text(message));
  });
}

// Starts an asynchronous call with `info` (whose callback fills in an R) and
// waits for its answer.
template <class R, class Info, class Start>
Expected<std::shared_ptr<R>, Error> await_reply(const Instance& instance, Info info, Start&& start,
                                                std::chrono::milliseconds timeout) {
  auto reply = std::make_shared<R>();
  info.mode = WGPUCallbackMode_AllowProcessEvents;
  info.userdata1 = new std::shared_ptr<R>(reply);
  const WGPUFuture future = std::forward<Start>(start)(info);
  if (auto waited = wait(instance, future, timeout); !waited) return unexpected(waited.error());
  return reply;
}

// Keeps a toggle list's C strings alive for one call.
class ChainedToggles {
 public:
  explicit ChainedToggles(const Toggles& toggles) {
    for (const auto& t : toggles.enabled) enabled_.push_back(t.c_str());
    for (const auto& t : toggles.disabled) disabled_.push_back(t.c_str());
    desc_.enabledToggleCount = enabled_.size();
    desc_.enabledToggles = enabled_.data();
    desc_.disabledToggleCount = disabled_.size();
    desc_.disabledToggles = disabled_.data();
  }
  ChainedToggles(const ChainedToggles&) = delete;
  ChainedToggles& operator=(const ChainedToggles&) = delete;

  bool empty() const { return enabled_.empty() && disabled_.empty(); }
  WGPUChainedStruct* chain() { return empty() ? nullptr : &desc_.chain; }

 private:
  std::vector<const char*> enabled_;
  std::vector<const char*> disabled_;
  WGPUDawnTogglesDescriptor desc_ = WGPU_DAWN_TOGGLES_DESCRIPTOR_INIT;
};

log::Level logging_level(WGPULoggingType type) {
  switch (type) {
    case WGPULoggingType_Error:
      return log::Level::Error;
    case WGPULoggingType_Warning:
      return log::Level::Warn;
    case WGPULoggingType_Info:
      return log::Level::Info;
    default:
      return log::Level::Debug;
  }
}

void on_logging(WGPULoggingType type, WGPUStringView message, void*, void*) {
  callback_boundary([&] { log::record(logging_level(type), log::DAWN_HAL, "{}", text(message)); });
}

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* userdata1, void*) {
  callback_boundary([&] { static_cast<ErrorRoute*>(userdata1)->report(type, text(message)); });
}

std::string_view lost_reason_name(WGPUDeviceLostReason reason) {
  switch (reason) {
    case WGPUDeviceLostReason_Unknown:
      return "unknown";
    case WGPUDeviceLostReason_Destroyed:
      return "destroyed";
    case WGPUDeviceLostReason_CallbackCancelled:
      return "callback cancelled";
    case WGPUDeviceLostReason_FailedCreation:
      return "failed creation";
    default:
      return "unnamed reason";
  }
}

// Owns the device's reference to its ErrorRoute: the library calls this
// exactly once, when the device goes, after its last uncaptured error.
void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1,
                    void*) {
  callback_boundary([&] {
    auto route = take<ErrorRoute>(userdata1);
    if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
    route->mark_lost();
    log::error(log::DAWN_CORE, "device lost ({}): {}", lost_reason_name(reason), text(message));
  });
}

// The library asks for a cached value twice: for its size, then for its
// bytes. The first answer is held for the second, so it is read only once.
struct HeldValue {
  const BlobCache* cache = nullptr;
  std::vector<std::byte> key;
  std::vector<std::byte> value;
};
thread_local HeldValue held_value;

std::size_t on_cache_load(const void* key, std::size_t key_size, void* value, std::size_t value_size,
                          void* userdata) {
  std::size_t size = 0;
  callback_boundary([&] {
    auto* cache = static_cast<BlobCache*>(userdata);
    const std::span<const std::byte> wanted(static_cast<const std::byte*>(key), key_size);
    HeldValue& held = held_value;
    if (held.cache != cache || !std::ranges::equal(held.key, wanted)) {
      held = HeldValue{};
      std::optional<std::vector<std::byte>> loaded = cache->load(wanted);
      if (!loaded || loaded->empty()) return;
      held = HeldValue{cache, {wanted.begin(), wanted.end()}, std::move(*loaded)};
    }
    if (value == nullptr || value_size == 0) {
      size = held.value.size();
      return;
    }
    // A room of another size is no answer (nothing is copied).
    if (value_size == held.value.size()) {
      std::memcpy(value, held.value.data(), value_size);
      size = value_size;
    }
    held = HeldValue{};
  });
  return size;
}

void on_cache_store(const void* key, std::size_t key_size, const void* value, std::size_t value_size,
                    void* userdata) {
  callback_boundary([&] {
    static_cast<BlobCache*>(userdata)->store(std::span(static_cast<const std::byte*>(key), key_size),
                                             std::span(static_cast<const std::byte*>(value), value_size));
  });
}

}  // namespace

std::string_view text(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string_view(view.data);
  return std::string_view(view.data, view.length);
}

WGPUStringView view(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

std::string_view backend_name(WGPUBackendType backend) {
  switch (backend) {
    case WGPUBackendType_Undefined:
      return "Undefined";
    case WGPUBackendType_Null:
      return "Null";
    case WGPUBackendType_WebGPU:
      return "WebGPU";
    case WGPUBackendType_D3D11:
      return "D3D11";
    case WGPUBackendType_D3D12:
      return "D3D12";
    case WGPUBackendType_Metal:
      return "Metal";
    case WGPUBackendType_Vulkan:
      return "Vulkan";
    case WGPUBackendType_OpenGL:
      return "OpenGL";
    case WGPUBackendType_OpenGLES:
      return "OpenGLES";
    default:
      return "unknown";
  }
}

std::string_view error_type_name(WGPUErrorType type) {
  switch (type) {
    case WGPUErrorType_NoError:
      return "no error";
    case WGPUErrorType_Validation:
      return "validation";
    case WGPUErrorType_OutOfMemory:
      return "out of memory";
    case WGPUErrorType_Internal:
      return "internal";
    default:
      return "unknown";
  }
}

Expected<Instance, Error> create_instance() {
  WGPUInstanceDescriptor desc = WGPU_INSTANCE_DESCRIPTOR_INIT;
  desc.capabilities.timedWaitAnyEnable = WGPU_TRUE;
  Instance instance = Instance::adopt(wgpuCreateInstance(&desc));
  if (!instance) return unexpected(Error{"could not create a WebGPU instance"});
  return instance;
}

void process_events(const Instance& instance) {
  wgpuInstanceProcessEvents(instance.get());
  rethrow_from_callback();
}

Expected<void, Error> wait(const Instance& instance, WGPUFuture future, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  timeout = scaled_timeout(timeout);
  const auto deadline = clock::now() + timeout;
  // Short slices: uncaptured errors and other callbacks come only from
  // wgpuInstanceProcessEvents, which must keep running while we wait.
  constexpr auto slice = std::chrono::milliseconds(5);
  for (;;) {
    WGPUFutureWaitInfo info = WGPU_FUTURE_WAIT_INFO_INIT;
    info.future = future;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
    const auto step = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), slice);
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(instance.get(), 1, &info, static_cast<std::uint64_t>(step.count()));
    wgpuInstanceProcessEvents(instance.get());
    rethrow_from_callback();
    if (status == WGPUWaitStatus_Success && info.completed) return {};
    if (status == WGPUWaitStatus_Error) return unexpected(Error{"waiting for the GPU failed"});
    if (clock::now() >= deadline) {
      return unexpected(Error{fmt::format("the GPU did not answer within {} ms", timeout.count())});
    }
  }
}

Expected<Adapter, Error> request_adapter(const Instance& instance, const AdapterOptions& options) {
  ChainedToggles toggles(options.toggles);
  WGPURequestAdapterOptions desc = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  desc.nextInChain = toggles.chain();
  desc.powerPreference = options.power_preference;
  desc.backendType = WGPUBackendType_Vulkan;
  desc.compatibleSurface = options.compatible_surface;

  using R = ReplyWith<WGPURequestAdapterStatus, Adapter>;
  WGPURequestAdapterCallbackInfo info = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  info.callback = on_reply_with<WGPURequestAdapterStatus, Adapter>;
  auto reply = await_reply<R>(
      instance, info, [&](const auto& i) { return wgpuInstanceRequestAdapter(instance.get(), &desc, i); },
      DEFAULT_TIMEOUT);
  if (!reply) return unexpected(reply.error());
  R& answer = **reply;
  if (answer.status != WGPURequestAdapterStatus_Success || !answer.object) {
    return unexpected(
        Error{fmt::format("no Vulkan adapter: {}", answer.message.empty() ? "none was found" : answer.message)});
  }
  if (auto vulkan = require_vulkan(answer.object); !vulkan) return unexpected(vulkan.error());
  return std::move(answer.object);
}

Expected<void, Error> require_vulkan(const Adapter& adapter) {
  const AdapterDescription description = describe(adapter);
  if (description.backend != WGPUBackendType_Vulkan) {
    return unexpected(Error{fmt::format("the adapter \"{}\" runs on the {} back end, not Vulkan",
                                        description.description, backend_name(description.backend))});
  }
  return {};
}

AdapterDescription describe(const Adapter& adapter) {
  AdapterDescription d;
  WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
  // Dawn fills in the heaps only for an adapter that has the feature, and
  // fails the whole call when they are asked of one without it.
  WGPUAdapterPropertiesMemoryHeaps heaps = WGPU_ADAPTER_PROPERTIES_MEMORY_HEAPS_INIT;
  const bool has_heaps = wgpuAdapterHasFeature(adapter.get(), WGPUFeatureName_AdapterPropertiesMemoryHeaps);
  if (has_heaps) info.nextInChain = &heaps.chain;
  if (wgpuAdapterGetInfo(adapter.get(), &info) != WGPUStatus_Success) return d;
  d.backend = info.backendType;
  d.type = info.adapterType;
  d.vendor = text(info.vendor);
  d.architecture = text(info.architecture);
  d.device = text(info.device);
  d.description = text(info.description);
  if (has_heaps) {
    for (std::size_t i = 0; i < heaps.heapCount; ++i) {
      d.heaps.push_back(MemoryHeap{heaps.heapInfo[i].properties, heaps.heapInfo[i].size});
    }
    wgpuAdapterPropertiesMemoryHeapsFreeMembers(heaps);
  }
  wgpuAdapterInfoFreeMembers(info);
  return d;
}

ErrorRoute::Handler ErrorRoute::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  return std::exchange(handler_, std::move(handler));
}

bool ErrorRoute::device_lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void ErrorRoute::report(WGPUErrorType type, std::string_view message) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) {
    handler(type, message);
  } else {
    log::error(log::DAWN_CORE, "uncaptured {} error: {}", error_type_name(type), message);
  }
}

void ErrorRoute::mark_lost() {
  std::lock_guard lock(mutex_);
  lost_ = true;
}

Expected<Gpu, Error> request_device(const Instance& instance, const Adapter& adapter,
                                    const DeviceOptions& options) {
  auto route = std::make_shared<ErrorRoute>();

  ChainedToggles toggles(options.toggles);
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.nextInChain = toggles.chain();
  WGPUDawnCacheDeviceDescriptor cache = WGPU_DAWN_CACHE_DEVICE_DESCRIPTOR_INIT;
  if (options.blob_cache != nullptr) {
    cache.loadDataFunction = on_cache_load;
    cache.storeDataFunction = on_cache_store;
    cache.functionUserdata = options.blob_cache;
    cache.chain.next = desc.nextInChain;
    desc.nextInChain = &cache.chain;
  }
  desc.label = view(options.label);
  std::vector<WGPUFeatureName> features = options.required_features;
  for (WGPUFeatureName feature : options.optional_features) {
    if (wgpuAdapterHasFeature(adapter.get(), feature) &&
        std::find(features.begin(), features.end(), feature) == features.end()) {
      features.push_back(feature);
    }
  }
  desc.requiredFeatureCount = features.size();
  desc.requiredFeatures = features.data();
  desc.requiredLimits = options.required_limits ? &*options.required_limits : nullptr;
  desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  desc.deviceLostCallbackInfo.callback = on_device_lost;
  desc.deviceLostCallbackInfo.userdata1 = new std::shared_ptr<ErrorRoute>(route);
  desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  desc.uncapturedErrorCallbackInfo.userdata1 = route.get();

  using R = ReplyWith<WGPURequestDeviceStatus, Device>;
  WGPURequestDeviceCallbackInfo info = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  info.callback = on_reply_with<WGPURequestDeviceStatus, Device>;
  auto reply = await_reply<R>(
      instance, info, [&](const auto& i) { return wgpuAdapterRequestDevice(adapter.get(), &desc, i); },
      DEFAULT_TIMEOUT);
  if (!reply) return unexpected(reply.error());
  R& answer = **reply;
  if (answer.status != WGPURequestDeviceStatus_Success || !answer.object) {
    return unexpected(Error{fmt::format("could not create a GPU device: {}", answer.message)});
  }

  WGPULoggingCallbackInfo logging = WGPU_LOGGING_CALLBACK_INFO_INIT;
  logging.callback = on_logging;
  wgpuDeviceSetLoggingCallback(answer.object.get(), logging);

  Gpu gpu;
  gpu.instance = instance;
  gpu.adapter = adapter;
  gpu.device = std::move(answer.object);
  gpu.queue = Queue::adopt(wgpuDeviceGetQueue(gpu.device.get()));
  gpu.errors = std::move(route);
  return gpu;
}

Expected<Gpu, Error> open_gpu(const AdapterOptions& adapter_options, const DeviceOptions& device_options) {
  auto instance = create_instance();
  if (!instance) return unexpected(instance.error());
  auto adapter = request_adapter(*instance, adapter_options);
  if (!adapter) return unexpected(adapter.error());
  return request_device(*instance, *adapter, device_options);
}

Expected<void, Error> wait_for_queue(const Gpu& gpu, std::chrono::milliseconds timeout) {
  using R = Reply<WGPUQueueWorkDoneStatus>;
  WGPUQueueWorkDoneCallbackInfo info = WGPU_QUEUE_WORK_DONE_CALLBACK_INFO_INIT;
  info.callback = on_reply<WGPUQueueWorkDoneStatus>;
  auto reply = await_reply<R>(
      gpu.instance, info, [&](const auto& i) { return wgpuQueueOnSubmittedWorkDone(gpu.queue.get(), i); }, timeout);
  if (!reply) return unexpected(reply.error());
  if ((*reply)->status != WGPUQueueWorkDoneStatus_Success) {
    return unexpected(Error{fmt::format("the GPU queue failed: {}", (*reply)->message)});
  }
  return {};
}

Expected<std::vector<std::byte>, Error> read_buffer(const Gpu& gpu, const Buffer& buffer, std::uint64_t offset,
                                                    std::uint64_t size, std::chrono::milliseconds timeout) {
  using R = Reply<WGPUMapAsyncStatus>;
  WGPUBufferMapCallbackInfo info = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  info.callback = on_reply<WGPUMapAsyncStatus>;
  auto reply = await_reply<R>(
      gpu.instance, info,
      [&](const auto& i) {
        return wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, static_cast<std::size_t>(offset),
                                  static_cast<std::size_t>(size), i);
      },
      timeout);
  if (!reply) return unexpected(reply.error());
  if ((*reply)->status != WGPUMapAsyncStatus_Success) {
    return unexpected(Error{fmt::format("could not map the buffer: {}", (*reply)->message)});
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  const void* mapped = wgpuBufferGetConstMappedRange(buffer.get(), static_cast<std::size_t>(offset),
                                                     static_cast<std::size_t>(size));
  if (mapped == nullptr) {
    wgpuBufferUnmap(buffer.get());
    return unexpected(Error{"the mapped buffer range is not readable"});
  }
  if (size > 0) std::memcpy(bytes.data(), mapped, bytes.size());
  wgpuBufferUnmap(buffer.get());
  return bytes;
}

ShaderModule create_wgsl_module(const Gpu& gpu, std::string_view source, std::string_view label) {
  WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
  wgsl.code = view(source);
  WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  desc.nextInChain = &wgsl.chain;
  desc.label = view(label);
  return ShaderModule::adopt(wgpuDeviceCreateShaderModule(gpu.device.get(), &desc));
}

}  // namespace tarnwick::webgpu
