#pragma once
// What the library compiles for a device (each shader translated from WGSL,
// each pipeline's driver cache) kept between starts, so that a warm start
// neither translates nor builds its pipelines again. Each value the library
// stores is a file of its own in the bake folder's "dawn" folder, in the
// bakes' format, keyed by the library's key and the device's setup (adapter,
// driver, limits and fallbacks): a missing, short, damaged or another key's
// file is a miss and is never handed to the library, as is anything else at
// its name (a folder, a FIFO, a device, a file over LARGEST_VALUE), which is
// never waited on or read whole and is told of once. A folder that cannot be
// written only costs the time (one warning a run); nothing here is ever
// fatal. The library's keys carry its own version, so the files of an older
// build are never read, only left.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnwick/render/bake_cache.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::render::shader_cache {

// The bake folder's subfolder for the library's values.
inline constexpr std::string_view FOLDER_NAME = "dawn";

// The most a value may hold: a file larger than that is never read (it is
// a miss with a warning), a value larger is not stored. The largest the
// sample scene stores on lavapipe is 93 KB (a shader translated to SPIR-V;
// lavapipe's pipeline caches are empty): the bound leaves a GPU driver's
// pipeline caches hundreds of times that, and is still cheap to read once.
inline constexpr std::size_t LARGEST_VALUE = std::size_t{64} << 20;

struct Counts {
  std::uint64_t loaded = 0;    // read back and handed to the library
  std::uint64_t missed = 0;    // no file, or one not fit to hand over
  std::uint64_t stored = 0;    // written
  std::uint64_t unstored = 0;  // could not be written
};

class Store final : public webgpu::BlobCache {
 public:
  // Values go to `folder` (the bake folder's FOLDER_NAME), keyed for `device`
  // (bake_cache::device_setup).
  Store(std::filesystem::path folder, std::string device);

  std::optional<std::vector<std::byte>> load(std::span<const std::byte> key) override;
  void store(std::span<const std::byte> key, std::span<const std::byte> value) override;

  const std::filesystem::path& folder() const { return folder_; }
  Counts counts() const;
  // "compiled shaders: 112 read back, 3 compiled and stored" (the run's counts).
  void log_counts() const;
  // The file a library key is kept in.
  bake_cache::Key key_of(std::span<const std::byte> key) const;

 private:
  std::filesystem::path folder_;
  std::string device_;
  std::atomic<std::uint64_t> loaded_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> unstored_{0};
  std::atomic<bool> warned_{false};  // of a failed store
};

// The one store of a bake folder and device for the rest of the run: the
// library may call it until the last device made with it is gone.
Store& store_for(const std::filesystem::path& bake_folder, const std::string& device);

}  // namespace tarnwick::render::shader_cache
