#include "tarnwick/render/bake_cache.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/base/replace_file.h"
#include "tarnwick/render/gpu_context.h"
#include "tarnwick/render/warmup_notes.h"

namespace tarnwick::render::bake_cache {

namespace fs = std::filesystem;

namespace {

// "TWBAKE", a zero and the layout's own version.
constexpr std::array<char, 8> MAGIC = {'T', 'W', 'B', 'A', 'K', 'E', '\0', '\1'};
constexpr std::size_t DIGEST = 32;
// Magic, key digest, payload size (64-bit, little-endian), payload checksum.
constexpr std::size_t HEADER = MAGIC.size() + DIGEST + 8 + DIGEST;

using Digest = std::array<std::uint8_t, DIGEST>;

Digest sha256(std::span<const std::byte> bytes) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

void put_u64(std::vector<std::byte>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_u64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

std::optional<fs::path> absolute_or_none(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> folder_from(const char* xdg_cache_home, const char* home) {
  if (auto cache = absolute_or_none(xdg_cache_home)) return *cache / "tarnwick";
  if (auto user = absolute_or_none(home)) return *user / ".cache" / "tarnwick";
  return std::nullopt;
}

std::optional<fs::path> default_folder() { return folder_from(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")); }

std::string device_identity(const webgpu::AdapterDescription& info) {
  return fmt::format("{}|{}|{}|{}|{}", static_cast<std::uint32_t>(info.backend), info.vendor, info.architecture,
                     info.device, info.description);
}

std::string device_setup(const webgpu::AdapterDescription& info, const WGPULimits& l) {
  // Every limit by name, so that a limit added to the record is not left out
  // unnoticed (the key's test changes each in turn).
  std::string text = device_identity(info);
  const auto add = [&](std::string_view name, std::uint64_t value) { text += fmt::format("|{}={}", name, value); };
  add("maxTextureDimension1D", l.maxTextureDimension1D);
  add("maxTextureDimension2D", l.maxTextureDimension2D);
  add("maxTextureDimension3D", l.maxTextureDimension3D);
  add("maxTextureArrayLayers", l.maxTextureArrayLayers);
  add("maxBindGroups", l.maxBindGroups);
  add("maxBindGroupsPlusVertexBuffers", l.maxBindGroupsPlusVertexBuffers);
  add("maxBindingsPerBindGroup", l.maxBindingsPerBindGroup);
  add("maxDynamicUniformBuffersPerPipelineLayout", l.maxDynamicUniformBuffersPerPipelineLayout);
  add("maxDynamicStorageBuffersPerPipelineLayout", l.maxDynamicStorageBuffersPerPipelineLayout);
  add("maxSampledTexturesPerShaderStage", l.maxSampledTexturesPerShaderStage);
  add("maxSamplersPerShaderStage", l.maxSamplersPerShaderStage);
  add("maxStorageBuffersPerShaderStage", l.maxStorageBuffersPerShaderStage);
  add("maxStorageTexturesPerShaderStage", l.maxStorageTexturesPerShaderStage);
  add("maxUniformBuffersPerShaderStage", l.maxUniformBuffersPerShaderStage);
  add("maxUniformBufferBindingSize", l.maxUniformBufferBindingSize);
  add("maxStorageBufferBindingSize", l.maxStorageBufferBindingSize);
  add("minUniformBufferOffsetAlignment", l.minUniformBufferOffsetAlignment);
  add("minStorageBufferOffsetAlignment", l.minStorageBufferOffsetAlignment);
  add("maxVertexBuffers", l.maxVertexBuffers);
  add("maxBufferSize", l.maxBufferSize);
  add("maxVertexAttributes", l.maxVertexAttributes);
  add("maxVertexBufferArrayStride", l.maxVertexBufferArrayStride);
  add("maxInterStageShaderVariables", l.maxInterStageShaderVariables);
  add("maxColorAttachments", l.maxColorAttachments);
  add("maxColorAttachmentBytesPerSample", l.maxColorAttachmentBytesPerSample);
  add("maxComputeWorkgroupStorageSize", l.maxComputeWorkgroupStorageSize);
  add("maxComputeInvocationsPerWorkgroup", l.maxComputeInvocationsPerWorkgroup);
  add("maxComputeWorkgroupSizeX", l.maxComputeWorkgroupSizeX);
  add("maxComputeWorkgroupSizeY", l.maxComputeWorkgroupSizeY);
  add("maxComputeWorkgroupSizeZ", l.maxComputeWorkgroupSizeZ);
  add("maxComputeWorkgroupsPerDimension", l.maxComputeWorkgroupsPerDimension);
  add("maxImmediateSize", l.maxImmediateSize);
  text += "|" + gpu::debug_text(gpu::choose_fallbacks(l));
  return text;
}

std::string Key::file_name() const {
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("{}-{}.bin", name, hex);
}

Key make_key(std::string_view name, std::uint32_t version, std::span<const std::string_view> inputs,
             std::string_view device) {
  // Each part is preceded by its length, so no two lists of parts hash alike.
  std::vector<std::byte> text;
  const auto add = [&](std::string_view part) {
    put_u64(text, part.size());
    const auto* p = reinterpret_cast<const std::byte*>(part.data());
    text.insert(text.end(), p, p + part.size());
  };
  add(name);
  put_u64(text, version);
  add(device);
  put_u64(text, inputs.size());
  for (std::string_view input : inputs) add(input);
  return Key{std::string(name), sha256(text)};
}

std::string_view miss_text(Miss miss) {
  switch (miss) {
    case Miss::Missing:
      return "missing";
    case Miss::Short:
      return "short";
    case Miss::Damaged:
      return "damaged";
    case Miss::Foreign:
      return "another bake's";
    case Miss::Unreadable:
      return "unreadable";
  }
  return "unreadable";
}

bool warn_once(const fs::path& file, std::string_view message) {
  static std::mutex mutex;
  static std::set<fs::path> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(file).second) {
      log::debug(LOG_TARGET, "{}", message);
      return false;
    }
  }
  log::warn(LOG_TARGET, "{}", message);
  return true;
}

namespace {

// `exact`: the payload holds exactly `size` bytes, else at most that.
ReadResult read_file(const fs::path& folder, const Key& key, std::size_t size, bool exact) {
  ReadResult result;
  const fs::path path = folder / key.file_name();
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return result;
  // Never waited on, and never read past what the bake can hold: whatever
  // is at the name, it is the user's folder and may hold anything.
  const std::uint64_t largest = std::min<std::uint64_t>(size, UINT64_MAX - HEADER) + HEADER;
  auto read = tarnwick::read_file_bytes(path, largest);
  if (!read) {
    result.miss = Miss::Unreadable;
    (void)warn_once(path, fmt::format("{}: {}; what it keeps is made again", path_excerpt(path), read.error()));
    return result;
  }
  std::vector<std::byte>& file = *read;
  const std::size_t got = file.size();
  if (got < HEADER) {
    result.miss = Miss::Short;
    return result;
  }
  const std::byte* p = file.data();
  if (std::memcmp(p, MAGIC.data(), MAGIC.size()) != 0) {
    result.miss = Miss::Damaged;
    return result;
  }
  p += MAGIC.size();
  if (std::memcmp(p, key.digest.data(), DIGEST) != 0) {
    result.miss = Miss::Foreign;
    return result;
  }
  p += DIGEST;
  const std::uint64_t stored = get_u64(p);
  p += 8;
  // The key holds every size the bake follows from: another size is damage.
  if ((exact && stored != size) || stored > size) {
    result.miss = Miss::Damaged;
    return result;
  }
  if (got - HEADER < stored) {
    result.miss = Miss::Short;
    return result;
  }
  if (got - HEADER > stored) {
    result.miss = Miss::Damaged;
    return result;
  }
  const std::span<const std::byte> payload(file.data() + HEADER, static_cast<std::size_t>(stored));
  if (std::memcmp(p, sha256(payload).data(), DIGEST) != 0) {
    result.miss = Miss::Damaged;
    return result;
  }
  file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(HEADER));
  result.bytes = std::move(file);
  return result;
}

}  // namespace

ReadResult read(const fs::path& folder, const Key& key, std::size_t size) { return read_file(folder, key, size, true); }

ReadResult read_up_to(const fs::path& folder, const Key& key, std::size_t most) {
  return read_file(folder, key, most, false);
}

std::size_t remove_leftovers(const fs::path& folder) {
  const std::size_t removed = tarnwick::remove_leftovers(folder);
  if (removed > 0) log::debug(LOG_TARGET, "{} unfinished files of earlier runs removed from {}", removed, folder.string());
  return removed;
}

std::optional<std::string> write(const fs::path& folder, const Key& key, std::span<const std::byte> payload) {
  std::optional<std::string> failed = write_quietly(folder, key, payload);
  if (failed) {
    (void)warn_once(folder / key.file_name(),
                    fmt::format("{} could not be stored in {}: {}", key.name, path_excerpt(folder), *failed));
  }
  return failed;
}

std::optional<std::string> write_quietly(const fs::path& folder, const Key& key, std::span<const std::byte> payload) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return error.message();

  std::vector<std::byte> header(MAGIC.size());
  std::memcpy(header.data(), MAGIC.data(), MAGIC.size());
  const auto* digest = reinterpret_cast<const std::byte*>(key.digest.data());
  header.insert(header.end(), digest, digest + DIGEST);
  put_u64(header, payload.size());
  const Digest check = sha256(payload);
  const auto* check_bytes = reinterpret_cast<const std::byte*>(check.data());
  header.insert(header.end(), check_bytes, check_bytes + DIGEST);
  const std::span<const std::byte> parts[] = {header, payload};
  // A run that ends before the rename leaves its file for remove_leftovers.
  auto written = replace_file(folder / key.file_name(), parts);
  if (!written) return std::move(written.error());
  return std::nullopt;
}

// ---- Bakes on the GPU ----

namespace {

constexpr std::uint32_t ROW_ALIGNMENT = 256;

webgpu::Buffer staging(const gpu::GpuContext& context, std::uint64_t size) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("bake read-back");
  desc.size = size;
  desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

void submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder) {
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
}

std::vector<std::byte> mapped_bytes(const gpu::GpuContext& context, const webgpu::Buffer& buffer, std::uint64_t size) {
  auto bytes = webgpu::read_buffer(context.gpu(), buffer, 0, size);
  if (!bytes) {
    log::warn(LOG_TARGET, "a bake could not be read back from the GPU: {}", bytes.error().message);
    return {};
  }
  return std::move(*bytes);
}

}  // namespace

std::vector<std::byte> read_texture(const gpu::GpuContext& context, WGPUTexture texture, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t depth, std::uint32_t texel_bytes) {
  const std::uint32_t row = width * texel_bytes;
  const std::uint32_t padded = (row + ROW_ALIGNMENT - 1) / ROW_ALIGNMENT * ROW_ALIGNMENT;
  const std::uint64_t rows = std::uint64_t{height} * depth;
  const webgpu::Buffer buffer = staging(context, padded * rows);
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  source.texture = texture;
  WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  destination.buffer = buffer.get();
  destination.layout.bytesPerRow = padded;
  destination.layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, depth};
  wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);
  submit(context, encoder);
  std::vector<std::byte> bytes = mapped_bytes(context, buffer, padded * rows);
  if (bytes.empty() || padded == row) return bytes;
  for (std::uint64_t r = 0; r < rows; ++r) std::memmove(bytes.data() + r * row, bytes.data() + r * padded, row);
  bytes.resize(row * rows);
  return bytes;
}

void write_texture(const gpu::GpuContext& context, WGPUTexture texture, std::uint32_t width, std::uint32_t height,
                   std::uint32_t depth, std::uint32_t texel_bytes, std::span<const std::byte> texels) {
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = texture;
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = width * texel_bytes;
  layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, depth};
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size(), &layout, &extent);
}

std::vector<std::byte> read_buffer(const gpu::GpuContext& context, WGPUBuffer buffer, std::uint64_t size) {
  const webgpu::Buffer copy = staging(context, size);
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), buffer, 0, copy.get(), 0, size);
  submit(context, encoder);
  return mapped_bytes(context, copy, size);
}

namespace {

struct Pending {
  WGPUDevice device;
  std::filesystem::path folder;
  Key key;
  std::size_t size;
  std::function<std::vector<std::byte>(const gpu::GpuContext&)> read_back;
};

std::mutex pending_mutex;
std::vector<Pending> pending;

}  // namespace

void store_pending(const gpu::GpuContext& context) {
  std::vector<Pending> mine;
  {
    std::lock_guard lock(pending_mutex);
    const auto others = std::stable_partition(pending.begin(), pending.end(),
                                              [&](const Pending& p) { return p.device != context.device.get(); });
    mine.assign(std::make_move_iterator(others), std::make_move_iterator(pending.end()));
    pending.erase(others, pending.end());
  }
  for (const Pending& p : mine) {
    const std::vector<std::byte> bytes = p.read_back(context);
    if (bytes.size() == p.size) (void)write(p.folder, p.key, bytes);
  }
}

Stored restore_stored(const gpu::GpuContext& context, const Bake& bake) {
  const std::optional<fs::path>& folder = context.bake_folder;
  if (!folder) return {};
  ReadResult stored = read(*folder, bake.key, bake.size);
  if (stored.bytes) {
    bake.restore(*stored.bytes);
    log::info(LOG_TARGET, "{}: read back from {}", bake.title, (*folder / bake.key.file_name()).string());
    return Stored{true, std::nullopt};
  }
  return Stored{false, stored.miss};
}

void bake_unstored(const gpu::GpuContext& context, const Bake& bake, const Stored& stored) {
  {
    const warmup::Unnoted unnoted;
    bake.bake();
  }
  const std::optional<fs::path>& folder = context.bake_folder;
  if (!folder || !stored.miss) {
    log::info(LOG_TARGET, "{}: baked (no cache folder)", bake.title);
    return;
  }
  const std::string why = *stored.miss == Miss::Missing
                              ? std::string()
                              : fmt::format(" (the stored one was {})", miss_text(*stored.miss));
  log::info(LOG_TARGET, "{}: baked{}", bake.title, why);
  std::lock_guard lock(pending_mutex);
  pending.push_back(Pending{context.device.get(), *folder, bake.key, bake.size, bake.read_back});
}

Outcome bake_or_read(const gpu::GpuContext& context, const Bake& bake) {
  const Stored stored = restore_stored(context, bake);
  if (stored.restored) return Outcome::ReadBack;
  bake_unstored(context, bake, stored);
  return Outcome::Baked;
}

}  // namespace tarnwick::render::bake_cache
