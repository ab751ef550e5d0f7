#include "tarnwick/render/vg/lists.h"

#include <algorithm>

#include "tarnwick/base/fatal.h"

#include "common/ranges.h"
#include "gpu_objects.h"

namespace tarnwick::render {

namespace skin {

std::vector<std::uint32_t> bone_offsets(std::span<const std::uint32_t> skeletons,
                                        std::span<const std::uint32_t> bone_counts, std::uint32_t& total) {
  std::vector<std::uint32_t> out;
  out.reserve(skeletons.size());
  for (std::uint32_t skeleton : skeletons) {
    if (skeleton >= bone_counts.size()) fatal("skeleton {} of {}", skeleton, bone_counts.size());
    out.push_back(total);
    total += 3 * bone_counts[skeleton];
  }
  return out;
}

}  // namespace skin

namespace scene {

std::vector<webgpu::Buffer> spare_pools(const gpu::GpuContext& context, std::span<const std::uint32_t> band_slots,
                                        std::uint32_t first, std::uint32_t end) {
  if (end > MAX_BANDS) fatal("spare band {} past the last of {} bands", end - 1, MAX_BANDS);
  check_range(first, end, band_slots.size(), "spare band");
  std::vector<webgpu::Buffer> pools;
  for (std::uint32_t band = first; band < end; ++band) {
    pools.push_back(objects::buffer(context, "page pool, spare",
                                    std::uint64_t{std::max<std::uint32_t>(band_slots[band], 1)} * PAGE_SLOT_BYTES,
                                    WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst));
  }
  return pools;
}

}  // namespace scene

}  // namespace tarnwick::render
