#pragma once
// Starting Dawn: the instance, a Vulkan adapter, a device with its queue, and
// waiting for the library's asynchronous answers. Uncaptured GPU errors and a
// lost device are logged under log::DAWN_CORE (until a caller installs its own
// error handler), the device's own log lines under log::DAWN_HAL.

#include <webgpu/webgpu.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/base/log.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::webgpu {

// How long a wait for the library gives up after, unless told otherwise. On a
// CPU driver the first use of a pipeline compiles its shaders inside the
// queue's work: with a cold shader cache on a slow machine the first frame's
// wait alone can pass a minute (the largest shaders, several at once, on two
// busy cores), so only a much longer silence counts as a hang.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{std::chrono::minutes(10)};

struct Error {
  std::string message;
};

// The text of a string view from the library (WGPU_STRLEN: NUL-terminated).
std::string_view text(WGPUStringView view);
// A string view for the library; the text must outlive the call it is passed to.
WGPUStringView view(std::string_view text);

// The back end's name as the library spells it ("Vulkan", "Null", ...).
std::string_view backend_name(WGPUBackendType backend);
std::string_view error_type_name(WGPUErrorType type);

// An instance whose waits may have timeouts (timedWaitAnyEnable).
Expected<Instance, Error> create_instance();

// Waits for one future: runs wgpuInstanceWaitAny in short slices and
// wgpuInstanceProcessEvents after each, so that callbacks of either mode and
// uncaptured errors are delivered. Fails on timeout (stretched by
// timeout_scale(), as every wait here) or a library error.
// A C++ exception that a callback caught is thrown again here.
Expected<void, Error> wait(const Instance& instance, WGPUFuture future,
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// Delivers what is ready (callbacks, uncaptured errors) without waiting;
// call it once a frame. Like wait(), throws again what a callback caught.
void process_events(const Instance& instance);

// A toggle list chained to an adapter or device request.
struct Toggles {
  std::vector<std::string> enabled;
  std::vector<std::string> disabled;
};

struct AdapterOptions {
  WGPUPowerPreference power_preference = WGPUPowerPreference_HighPerformance;
  // The adapter must be able to present to this surface, when given.
  WGPUSurface compatible_surface = nullptr;
  // Adapter toggles, e.g. "allow_unsafe_apis" for timestamps inside passes.
  Toggles toggles;
};

// One of an adapter's memory heaps as the library tells it: what kind of
// memory it is (WGPUHeapProperty bits: device-local, host-visible,
// host-coherent, host-cached, host-uncached) and how many bytes should be
// allocated from it at most.
struct MemoryHeap {
  WGPUHeapProperty properties = WGPUHeapProperty_None;
  std::uint64_t size = 0;
  friend bool operator==(const MemoryHeap&, const MemoryHeap&) = default;
};

struct AdapterDescription {
  WGPUBackendType backend = WGPUBackendType_Undefined;
  WGPUAdapterType type = WGPUAdapterType_Unknown;
  std::string vendor;
  std::string architecture;
  std::string device;
  std::string description;
  // The adapter's memory heaps, in the library's order; none where it does
  // not tell them (an adapter without the memory-heaps feature).
  std::vector<MemoryHeap> heaps;
};

// Asks for a Vulkan adapter. An answer on any other back end (Dawn falls back
// to its Null adapter, which draws nothing) is an error, never a success.
Expected<Adapter, Error> request_adapter(const Instance& instance, const AdapterOptions& options = {});

AdapterDescription describe(const Adapter& adapter);

// An error unless the adapter runs on Vulkan.
Expected<void, Error> require_vulkan(const Adapter& adapter);

// Where a device's uncaptured errors go. By default each is logged at error
// level under log::DAWN_CORE; a handler replaces that. The handler runs on
// whatever thread the library reports from (inside a device call or while
// events are processed), so it must be thread-safe.
class ErrorRoute {
 public:
  using Handler = std::function<void(WGPUErrorType type, std::string_view message)>;

  // Installs a handler and gives back the one it replaces; an empty handler
  // brings back the logging.
  Handler set_handler(Handler handler);
  // Whether the device was lost for a reason other than its own release.
  bool device_lost() const;

  // Called by the device's callbacks.
  void report(WGPUErrorType type, std::string_view message);
  void mark_lost();

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  bool lost_ = false;
};

// Where a device keeps what the library compiles (shaders translated from
// WGSL, the driver's pipeline caches) from one run to the next. The library
// calls it from any of its threads for as long as the device lives, so it
// must outlive every device made with it, and neither call may fail: what
// cannot be read back is a miss, what cannot be kept is dropped.
class BlobCache {
 public:
  virtual ~BlobCache() = default;
  // The value last stored under the library's key; none (or empty): a miss.
  virtual std::optional<std::vector<std::byte>> load(std::span<const std::byte> key) = 0;
  virtual void store(std::span<const std::byte> key, std::span<const std::byte> value) = 0;
};

struct DeviceOptions {
  std::string label = "tarnwick";
  std::vector<WGPUFeatureName> required_features;
  // Features asked for only when the adapter offers them.
  std::vector<WGPUFeatureName> optional_features;
  // Limits to ask for; the WebGPU defaults when none.
  std::optional<WGPULimits> required_limits;
  // Device toggles, e.g. disabled "timestamp_quantization".
  Toggles toggles;
  // None: the library compiles every shader and pipeline anew each run.
  BlobCache* blob_cache = nullptr;
};

// Everything a GPU user needs, released in the right order.
struct Gpu {
  Instance instance;
  Adapter adapter;
  Device device;
  Queue queue;
  std::shared_ptr<ErrorRoute> errors;

  void process_events() const { webgpu::process_events(instance); }
};

// Asks the adapter for a device. Its uncaptured errors go to the returned
// Gpu's ErrorRoute, its log lines to log::DAWN_HAL; a lost device is logged.
Expected<Gpu, Error> request_device(const Instance& instance, const Adapter& adapter,
                                    const DeviceOptions& options = {});

// create_instance, request_adapter and request_device in one.
Expected<Gpu, Error> open_gpu(const AdapterOptions& adapter_options = {},
                              const DeviceOptions& device_options = {});

// Waits until the queue has finished all work submitted so far.
Expected<void, Error> wait_for_queue(const Gpu& gpu, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// Maps a buffer (MapRead usage) and copies `size` bytes from `offset`.
Expected<std::vector<std::byte>, Error> read_buffer(const Gpu& gpu, const Buffer& buffer, std::uint64_t offset,
                                                    std::uint64_t size,
                                                    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// A shader module from WGSL text. Compilation errors are the device's
// uncaptured errors; the module is never null.
ShaderModule create_wgsl_module(const Gpu& gpu, std::string_view source, std::string_view label = {});

}  // namespace tarnwick::webgpu
