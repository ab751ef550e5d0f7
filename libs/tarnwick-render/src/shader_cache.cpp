#include "tarnwick/render/shader_cache.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::render::shader_cache {

namespace fs = std::filesystem;

namespace {

// The layout of what is stored under a key; the library versions its values.
constexpr std::uint32_t VALUE_VERSION = 1;

}  // namespace

Store::Store(fs::path folder, std::string device) : folder_(std::move(folder)), device_(std::move(device)) {}

bake_cache::Key Store::key_of(std::span<const std::byte> key) const {
  const std::array<std::string_view, 1> inputs{
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size())};
  return bake_cache::make_key(FOLDER_NAME, VALUE_VERSION, inputs, device_);
}

std::optional<std::vector<std::byte>> Store::load(std::span<const std::byte> key) {
  bake_cache::ReadResult read = bake_cache::read_up_to(folder_, key_of(key), LARGEST_VALUE);
  if (!read.bytes || read.bytes->empty()) {
    ++missed_;
    if (read.miss != bake_cache::Miss::Missing) {
      log::debug(bake_cache::LOG_TARGET, "a compiled shader in {} was {}: compiled again", folder_.string(),
                 bake_cache::miss_text(read.miss));
    }
    return std::nullopt;
  }
  ++loaded_;
  return std::move(read.bytes);
}

void Store::store(std::span<const std::byte> key, std::span<const std::byte> value) {
  const bake_cache::Key file = key_of(key);
  // Larger than a load would take: kept, it would only be passed over.
  const std::optional<std::string> failed =
      value.size() > LARGEST_VALUE ? std::optional(too_large(value.size(), LARGEST_VALUE))
                                   : bake_cache::write_quietly(folder_, file, value);
  if (!failed) {
    ++stored_;
    return;
  }
  ++unstored_;
  // Every store of the run fails alike: one warning tells it, unless the
  // file was told of already (a folder in its place, found by the load).
  if (!warned_.exchange(true)) {
    const std::string message =
        fmt::format("compiled shaders could not be stored in {}: {}", path_excerpt(folder_), *failed);
    if (!bake_cache::warn_once(folder_ / file.file_name(), message)) warned_ = false;
  }
}

Counts Store::counts() const { return Counts{loaded_.load(), missed_.load(), stored_.load(), unstored_.load()}; }

void Store::log_counts() const {
  const Counts c = counts();
  log::info(bake_cache::LOG_TARGET, "compiled shaders: {} read back, {} compiled and stored{}", c.loaded, c.stored,
            c.unstored > 0 ? fmt::format(", {} not stored", c.unstored) : std::string());
}

Store& store_for(const fs::path& bake_folder, const std::string& device) {
  // Never freed: the library's worker threads may still store while a device
  // is released, up to the end of the run.
  static auto* const stores = new std::map<std::pair<fs::path, std::string>, std::unique_ptr<Store>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::unique_ptr<Store>& slot = (*stores)[{bake_folder, device}];
  if (!slot) slot = std::make_unique<Store>(bake_folder / FOLDER_NAME, device);
  return *slot;
}

}  // namespace tarnwick::render::shader_cache
