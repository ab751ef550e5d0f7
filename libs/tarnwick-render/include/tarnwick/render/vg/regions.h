#pragma once
// The band plan of a page pool too large for one storage binding: the sizes
// of its eight bands (near, middle, far, spare 0 to spare 4) in 128 KiB
// slots, and how many cluster records the first cluster binding holds; which
// band each page calls home; and the rewrite that makes a shader read a
// banded pool through `pool_word` and split records through `cluster_at`.

#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::asset {
struct SceneIndex;
}
namespace tarnwick::render::scene {
struct GpuScene;
}

namespace tarnwick::render::regions {

inline constexpr std::uint32_t BAND_COUNT = 8;
inline constexpr std::uint32_t FIRST_SPARE_BAND = 3;
// Present with any value (empty too): a plan even for a scene that fits, with
// the cluster chunk halved so that the second cluster binding is used.
inline constexpr const char* FORCE_VARIABLE = "TARNWICK_FORCE_REGIONS";

struct RegionPlan {
  std::array<std::uint32_t, BAND_COUNT> sizes{};
  std::uint32_t cluster_chunk = 0;

  std::uint32_t total_slots() const {
    std::uint32_t total = 0;
    for (std::uint32_t s : sizes) total += s;
    return total;
  }
  friend bool operator==(const RegionPlan&, const RegionPlan&) = default;
};

// The plan as the shader expansion reads it.
inline shaders::BandPlan band_plan(const RegionPlan& plan) {
  shaders::BandPlan bands;
  bands.banded = true;
  for (std::uint32_t i = 0; i < BAND_COUNT; ++i) bands.sizes[i] = plan.sizes[i];
  bands.cluster_chunk = plan.cluster_chunk;
  return bands;
}

// The pool bindings of a banded shader: 3, or one more than the last nonzero
// spare band.
inline std::uint32_t band_count(const RegionPlan& plan) { return shaders::band_count(band_plan(plan)); }

// The largest binding the device allows: its largest storage binding, its
// largest buffer, at most 2 GiB.
std::uint64_t binding_limit(const WGPULimits& limits);
// Slots in one binding.
inline std::uint32_t slots_per_binding(const WGPULimits& limits) {
  return static_cast<std::uint32_t>(binding_limit(limits) >> 17);
}

// Each page's home band by the level of its first sibling set: 0 to 4 near,
// 5 to 8 middle, coarser (or none) far while fewer than `far_capacity` pages
// were put there, then middle. A page naming no sibling set is near.
std::vector<std::uint8_t> home_bands(const asset::SceneIndex& scene, std::uint32_t far_capacity);

bool forced_by_environment();

// Whether the pool of `slots` slots and the scene's cluster records need
// bands on this device, and their sizes; none when one binding holds each.
// The errors say why the scene cannot be shown on this device.
Expected<std::optional<RegionPlan>, std::string> plan(const WGPULimits& limits, const asset::SceneIndex& scene,
                                                       std::uint32_t slots, bool forced = forced_by_environment());

// ---- the shader rewrite ----

// The number after "@group(0) @binding(" up to its ")": decimal, an optional
// leading "+", within u32; anything else is none.
std::optional<std::uint32_t> binding_number(std::string_view text);

// Every `name[...]` not preceded by an identifier character becomes
// `replacement(...)`, through its matching bracket (indices renamed too).
std::string rename_indexed(std::string_view text, std::string_view name, std::string_view replacement);

// pool_near, pool_middle, pool_far, pool_spare0 .. pool_spare4.
std::string band_name(std::uint32_t band);

// Appends the read-only storage declaration of `band` at `binding`.
void band_binding(std::string& out, std::uint32_t binding, std::uint32_t band);

// `fn pool_word(address)`: the band in the top three bits, the word below.
std::string pool_word_source(std::uint32_t bands);

// The shader text for a banded pool of `bands` bindings (3 to 8) whose first
// cluster binding holds `cluster_chunk` records. The new bindings follow the
// text's largest group-0 binding B: "clusters_more" at B, then the pool bands
// that have no old binding to take, at B + 1 on.
std::string rewrite_bindings(std::string_view text, std::uint32_t cluster_chunk, std::uint32_t bands);

// The same in the order the shader expansion calls it.
std::string band_rewrite(std::string_view text, std::uint32_t bands, std::uint32_t cluster_chunk);

// What a banded scene binds besides the one-binding set: "clusters, more" and
// the pool of every band, near first (null handles without a plan).
struct BandBindings {
  WGPUBuffer clusters_more = nullptr;
  std::vector<WGPUBuffer> pools;
  bool banded() const { return clusters_more != nullptr; }
};
BandBindings band_bindings(const scene::GpuScene& gpu_scene);

}  // namespace tarnwick::render::regions
