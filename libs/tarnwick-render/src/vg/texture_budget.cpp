#include "tarnwick/render/vg/texture_budget.h"

#include <algorithm>

#include "tarnwick/asset/file.h"

namespace tarnwick::render::textures {

std::uint64_t level_size(std::uint32_t edge, bool stored_as_blocks) {
  return asset::file::colour_level_size(edge, stored_as_blocks) +
         2 * asset::file::normal_level_size(edge, stored_as_blocks);
}

std::uint64_t chain_cost(std::uint32_t edge, bool blocks) {
  std::uint64_t cost = 0;
  for (std::uint32_t t = edge; t > 0; t /= 2) cost += level_size(t, blocks);
  return cost;
}

TexturePlan fit_budget(std::uint32_t scene_edge, std::uint32_t layers, std::uint32_t base_cap, bool blocks,
                       std::uint64_t budget, std::uint32_t edge_cap) {
  const std::uint64_t n = layers;
  const auto spend = [&](std::uint64_t cost) { budget = cost >= budget ? 0 : budget - cost; };
  TexturePlan plan;
  std::uint32_t g = std::min(edge_cap, scene_edge);
  plan.base_edge = std::min(g, base_cap);
  if (plan.base_edge != 0) spend(n * chain_cost(plan.base_edge, blocks));

  std::uint32_t l = std::min(g, 512u);
  if (l <= base_cap) return plan;
  while (n * chain_cost(l, blocks) > budget) {
    l /= 2;
    if (l <= plan.base_edge) return plan;
  }
  plan.middle = true;
  plan.middle_edge = l;
  if (n == 0 || g <= l) return plan;

  spend(n * chain_cost(l, blocks));
  const std::uint64_t k = std::min<std::uint64_t>(n, 6);
  while (budget / chain_cost(g, blocks) < k) {
    g /= 2;
    if (g <= l) return plan;
  }
  plan.top = true;
  plan.top_edge = g;
  plan.top_layers = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, budget / chain_cost(g, blocks)));
  return plan;
}

std::uint64_t level_bytes(const TexturePlan& plan, std::uint32_t layers, bool blocks) {
  std::uint64_t per_layer = chain_cost(plan.base_edge, blocks);
  if (plan.middle) per_layer += chain_cost(plan.middle_edge, blocks);
  std::uint64_t bytes = per_layer * layers;
  if (plan.top) bytes += static_cast<std::uint64_t>(plan.top_layers) * chain_cost(plan.top_edge, blocks);
  return bytes;
}

}  // namespace tarnwick::render::textures
