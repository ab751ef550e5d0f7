#pragma once
// The scene's collectors: each skeleton's first bone texel, and the spare
// bands' page pools. Indices into tables are checked: one outside its table
// is a broken internal rule (fatal).

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render {

namespace skin {

// For each listed skeleton, the running texel total before it; the total
// then grows by three texels per bone of that skeleton.
std::vector<std::uint32_t> bone_offsets(std::span<const std::uint32_t> skeletons,
                                        std::span<const std::uint32_t> bone_counts, std::uint32_t& total);

}  // namespace skin

namespace scene {

inline constexpr std::uint64_t PAGE_SLOT_BYTES = 131'072;
inline constexpr std::uint32_t MAX_BANDS = 8;

// One buffer "page pool, spare" per band of [first, end) (band numbers below
// 8), of max(slots, 1) page slots, usable as storage and copy destination.
// `band_slots` is indexed by band number.
std::vector<webgpu::Buffer> spare_pools(const gpu::GpuContext& context, std::span<const std::uint32_t> band_slots,
                                        std::uint32_t first, std::uint32_t end);

}  // namespace scene

}  // namespace tarnwick::render
