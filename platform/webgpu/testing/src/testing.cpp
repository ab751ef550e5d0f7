/*
 * Opens one GPU device on first use, hands the same result to later callers and releases it from a
 * GoogleTest environment once the tests are over. One mutex guards the options, the device and the
 * objects kept for it, so options are accepted until the first open, and kept objects are let go
 * after the device has gone. The remaining helpers stand apart from that state: they list live
 * threads from /proc, swap an error route's handler for a collecting one, read a texture back row
 * by row and set environment variables for a scope.
 */
#include "tarnwick/webgpu/testing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tarnwick/base/fatal.h"

namespace tarnwick::webgpu::gpu_testing {
namespace {

// `opened` and `gpu` together tell three states apart: false and empty before first use, true and
// filled with a device or an error after it, true and empty once released. `opened` is not set
// back, so a released device is not opened again.
struct Shared {
  std::mutex mutex;
  SharedGpuOptions options = default_options();
  bool opened = false;
  std::optional<Expected<Gpu, Error>> gpu;
  std::vector<std::shared_ptr<void>> kept;
};

Shared& shared() {
  // Never destroyed: the environment below releases the device while the
  // library is still whole, before static destruction begins.
  static Shared* s = new Shared;
  return *s;
}

class ReleaseSharedGpu : public ::testing::Environment {
 public:
  void TearDown() override {
    Shared& s = shared();
    // Declared outside the locked block, so the kept objects are destroyed with the mutex free and
    // a destructor that calls back into these functions cannot deadlock.
    std::vector<std::shared_ptr<void>> kept;
    {
      std::lock_guard lock(s.mutex);
      // The device goes first; what it presents to has to outlive it.
      s.gpu.reset();
      // Popping from the back below gives newest first, an order the vector's own destructor does
      // not promise.
      kept = std::move(s.kept);
    }
    while (!kept.empty()) kept.pop_back();
  }
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment; the variable exists for the sake of its initializer.
[[maybe_unused]] ::testing::Environment* const release_environment =
    ::testing::AddGlobalTestEnvironment(new ReleaseSharedGpu);

}  // namespace

bool in_ci() {
  const char* ci = std::getenv("CI");
  // Just the exact text counts: CI=1 or CI=TRUE reads as not CI.
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

SharedGpuOptions default_options() {
  SharedGpuOptions o;
  o.device.label = "tarnwick test device";
  o.device.optional_features = {WGPUFeatureName_TimestampQuery, WGPUFeatureName_TextureCompressionBC};
  o.device.toggles.enabled = {"allow_unsafe_apis"};
  o.device.toggles.disabled = {"timestamp_quantization"};
  return o;
}

void configure(SharedGpuOptions options) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // A failed open counts as first use too, because `opened` is set before the attempt.
  if (s.opened) fatal("the shared test GPU was configured after its first use");
  s.options = std::move(options);
}

Expected<const Gpu*, Error> shared_gpu() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.opened) {
    // Set before the attempt, so a failure is stored in `gpu` and not tried again. The lock is
    // held throughout, so a second thread waits here and then gets the same result.
    s.opened = true;
    // Test programs run side by side; lavapipe would otherwise start a
    // thread per core in each. A value from the environment wins.
    setenv("LP_NUM_THREADS", "2", 0);
    s.gpu.emplace(open_gpu(s.options.adapter, s.options.device));
    if (s.gpu->has_value()) {
      const AdapterDescription d = describe(s.gpu->value().adapter);
      std::fprintf(stderr, "test GPU: %s (%s)\n", d.description.c_str(), std::string(backend_name(d.backend)).c_str());
    } else {
      std::fprintf(stderr, "test GPU: none: %s\n", s.gpu->error().message.c_str());
    }
  }
  // With `opened` true, `gpu` is empty only after the environment's TearDown has reset it.
  if (!s.gpu) return unexpected(Error{"the shared test GPU was already released"});
  if (!s.gpu->has_value()) return unexpected(s.gpu->error());
  // Points into the shared state, so it is valid until TearDown and must not be kept beyond it.
  return &s.gpu->value();
}

std::string missing_display() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY is treated like an unset one.
  if (display == nullptr || *display == '\0') {
    return "DISPLAY is not set (run the tests through scripts/with-xvfb)";
  }
  return {};
}

void keep_until_device_released(std::shared_ptr<void> kept) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.kept.push_back(std::move(kept));
}

std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> alive;
  std::error_code error;
  // The error_code overloads keep this from throwing: without a readable /proc the list is empty,
  // and an error midway ends the loop with what was found.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // Linux cuts thread names to 15 characters, so a longer prefix would match nothing.
    if (!std::getline(comm, name) || !name.starts_with(prefix)) continue;
    // "tid (name) state ppid pgrp session tty tpgid flags ...": the name
    // may hold spaces and brackets, the fields follow the last ')'. A thread
    // gone between the reads has no stat left and has ended.
    std::ifstream stat_file(it->path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    // In "812 (WSI swapchain q) S 800 ..." the last ')' is at index 20, so the fields start at 22
    // with the state.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long skipped = 0;
    unsigned long flags = 0;
    // The five skipped fields are ppid, pgrp, session, tty and tpgid. They are read as signed
    // because tpgid is -1 without a controlling terminal.
    fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
    if (!fields || state == 'Z' || state == 'X') continue;
    // The kernel marks a thread exiting (PF_EXITING) before a join on it
    // returns: one that was joined is never alive here, however long its
    // last steps take.
    constexpr unsigned long EXITING = 0x4;
    // For example, flags 4194308 (0x400004) has the bit and is skipped, while 4194368 (0x400040)
    // does not and is listed.
    if ((flags & EXITING) != 0) continue;
    alive.push_back(name + " (thread " + it->path().filename().string() + ", " + state + ")");
  }
  return alive;
}

bool note_threads_named(std::string_view prefix) {
  const std::vector<std::string> alive = threads_named(prefix);
  std::string seen;
  for (const std::string& name : alive) seen += (seen.empty() ? "" : ", ") + name;
  // The property is recorded in both cases; the line on standard error appears just when nothing
  // was found.
  if (alive.empty()) {
    seen = "none named \"" + std::string(prefix) +
           " ...\" seen while a surface presented, so no check for one left after the close can fail here";
    std::fprintf(stderr, "presenting threads: %s\n", seen.c_str());
  }
  ::testing::Test::RecordProperty("presenting_threads", seen);
  return !alive.empty();
}

CapturedErrors::CapturedErrors(const Gpu& gpu)
    : route_(gpu.errors),
      mutex_(std::make_shared<std::mutex>()),
      errors_(std::make_shared<std::vector<std::string>>()) {
  // The handler captures its own shared pointers to the mutex and the list instead of `this`, so a
  // copy of it that outlives this object still writes to live memory.
  previous_ = route_->set_handler([mutex = mutex_, errors = errors_](WGPUErrorType type, std::string_view message) {
    std::lock_guard lock(*mutex);
    errors->push_back(std::string(error_type_name(type)) + ": " + std::string(message));
  });
}

// Puts back whatever was set at construction, without looking at the present handler, so nested
// captures must end in reverse order, as scopes do.
CapturedErrors::~CapturedErrors() { route_->set_handler(std::move(previous_)); }

std::vector<std::string> CapturedErrors::take() {
  std::lock_guard lock(*mutex_);
  // Emptied under the same lock the handler takes, so an error arriving meanwhile lands in this
  // batch or the next, not in both.
  return std::exchange(*errors_, {});
}

Expected<std::vector<std::uint8_t>, Error> read_texture(const Gpu& gpu, const Texture& texture,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bytes_per_texel) {
  // Rows of a texture-to-buffer copy start at multiples of 256 bytes.
  const std::uint32_t row = width * bytes_per_texel;
  // At 4 bytes per texel, a width of 64 gives 256 and stays 256; a width of 65 gives 260 and
  // becomes 512.
  const std::uint32_t padded_row = (row + 255u) / 256u * 256u;
  const std::uint64_t size = std::uint64_t{padded_row} * height;

  WGPUBufferDescriptor buffer_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  buffer_desc.label = view("texture read-back");
  buffer_desc.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead;
  buffer_desc.size = size;
  Buffer buffer = Buffer::adopt(wgpuDeviceCreateBuffer(gpu.device.get(), &buffer_desc));

  CommandEncoder encoder = CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(gpu.device.get(), nullptr));
  // The initializer's defaults select mip 0 and origin 0, so just the texture is filled in.
  WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  source.texture = texture.get();
  WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  destination.buffer = buffer.get();
  destination.layout.bytesPerRow = padded_row;
  destination.layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);
  CommandBuffer commands = CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(gpu.queue.get(), 1, &raw);

  // The copy has to be submitted before this read, or the buffer would not yet hold the texels.
  auto bytes = read_buffer(gpu, buffer, 0, size);
  if (!bytes) return unexpected(bytes.error());
  std::vector<std::uint8_t> texels(std::size_t{row} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Drops the padding: with 260-byte rows padded to 512, row 1 moves from offset 512 to offset
    // 260.
    std::memcpy(texels.data() + std::size_t{y} * row, bytes->data() + std::size_t{y} * padded_row, row);
  }
  return texels;
}

// Keeps the name as a pointer, so the string must outlive this object; a literal does. The old
// value is copied, since changing the variable may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // An empty `old_` means the variable was unset, which differs from set to an empty string, so it
  // is removed again.
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace tarnwick::webgpu::gpu_testing
