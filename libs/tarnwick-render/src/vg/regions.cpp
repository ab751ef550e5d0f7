#include "tarnwick/render/vg/regions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "tarnwick/asset/file.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/vg/scene.h"

namespace tarnwick::render::regions {

namespace {

constexpr std::uint32_t NEAR = 0, MIDDLE = 1, FAR = 2;

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Identifier characters of the shader text; any byte of a multi-byte
// character counts, as WGSL's non-ASCII characters there are letters.
bool identifier_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

}  // namespace

std::uint64_t binding_limit(const WGPULimits& limits) {
  return std::min({limits.maxStorageBufferBindingSize, limits.maxBufferSize, std::uint64_t{1} << 31});
}

std::vector<std::uint8_t> home_bands(const asset::SceneIndex& scene, std::uint32_t far_capacity) {
  std::vector<std::uint8_t> out;
  out.reserve(scene.pages.size());
  std::uint32_t far = 0;
  for (const asset::PageEntry& page : scene.pages) {
    if (page.first_part >= scene.parts.size()) {
      out.push_back(NEAR);
      continue;
    }
    const auto level = static_cast<std::uint32_t>(scene.parts[page.first_part].level);
    if (level <= 4) {
      out.push_back(NEAR);
    } else if (level <= 8) {
      out.push_back(MIDDLE);
    } else if (far < far_capacity) {
      ++far;
      out.push_back(FAR);
    } else {
      out.push_back(MIDDLE);
    }
  }
  return out;
}

bool forced_by_environment() { return std::getenv(FORCE_VARIABLE) != nullptr; }

Expected<std::optional<RegionPlan>, std::string> plan(const WGPULimits& limits, const asset::SceneIndex& scene,
                                                       std::uint32_t a, bool forced) {
  const std::uint64_t l = binding_limit(limits);
  const std::uint32_t c = static_cast<std::uint32_t>(l >> 17);
  const std::uint64_t records = scene.clusters.size();
  if (!forced && std::uint64_t{a} * 131072 <= l && records * 48 <= l) return std::optional<RegionPlan>();

  std::array<std::uint32_t, BAND_COUNT> total{}, pinned{};
  const std::vector<std::uint8_t> classes = home_bands(scene, c);
  for (std::size_t p = 0; p < classes.size(); ++p) {
    ++total[classes[p]];
    if (p < scene.inline_page_count) ++pinned[classes[p]];
  }

  RegionPlan out;
  auto& size = out.sizes;
  const auto page_count = static_cast<std::uint32_t>(scene.pages.size());
  if (a >= page_count) {
    for (std::uint32_t k = NEAR; k <= FAR; ++k) {
      if (total[k] > c) return unexpected(std::string("a band of this scene's pages can't fit in one binding"));
      size[k] = std::max(1u, total[k]);
    }
  } else {
    // The far band takes about half, at least one more than its pinned pages
    // and at most its pages; near and middle share the rest.
    const std::uint32_t j = std::max(1u, std::min(total[FAR], std::max(a >> 1, pinned[FAR] + 1)));
    const std::uint32_t q = saturating_sub(a, j);
    const std::uint32_t half = q >> 1;
    std::array<std::uint32_t, BAND_COUNT> cap{};
    for (std::uint32_t k = NEAR; k <= FAR; ++k) cap[k] = std::min(total[k], c);
    for (std::uint32_t k = FIRST_SPARE_BAND; k < BAND_COUNT; ++k) cap[k] = c;
    size[NEAR] = std::min(cap[NEAR], std::max(half, pinned[NEAR]));
    size[MIDDLE] = std::min(cap[MIDDLE], std::max(q - half, pinned[MIDDLE]));
    size[FAR] = std::min(cap[FAR], std::max(j, pinned[FAR]));
    for (std::uint32_t k = FIRST_SPARE_BAND; k < BAND_COUNT; ++k) size[k] = std::min(pinned[k], c);
    // Too many: give back what is not pinned, band by band.
    std::uint32_t excess = saturating_sub(out.total_slots(), a);
    for (std::uint32_t k = 0; k < BAND_COUNT && excess > 0; ++k) {
      const std::uint32_t give = std::min(saturating_sub(size[k], pinned[k]), excess);
      size[k] -= give;
      excess -= give;
    }
    // Too few: fill each band up to its cap, then spare bands a binding each.
    std::uint32_t leftover = saturating_sub(a, out.total_slots());
    for (std::uint32_t k = 0; k < BAND_COUNT && leftover > 0; ++k) {
      const std::uint32_t add = std::min(saturating_sub(cap[k], size[k]), leftover);
      size[k] += add;
      leftover -= add;
    }
    for (std::uint32_t k = NEAR; k <= FAR; ++k) size[k] = std::max(1u, size[k]);
  }

  std::uint32_t needed = 11;
  for (std::uint32_t k = FIRST_SPARE_BAND; k < BAND_COUNT; ++k)
    if (size[k] != 0) needed = 12 + (k - FIRST_SPARE_BAND);
  if (limits.maxStorageBuffersPerShaderStage < needed)
    return unexpected(fmt::format(
        "this scene is too large for one storage binding and needs {} storage buffers per stage, but this device "
        "offers {}",
        needed, limits.maxStorageBuffersPerShaderStage));

  // Forced halving stays within one binding too, so a scene too large for
  // two is refused here rather than bound past the device's limit.
  const std::uint64_t chunk = std::min<std::uint64_t>(forced ? (records + 1) / 2 : records, l / 48);
  if (2 * chunk < records)
    return unexpected(
        fmt::format("this scene has {} cluster records to hold, more than two bindings of {} can", records, chunk));
  out.cluster_chunk = static_cast<std::uint32_t>(chunk);
  return std::optional<RegionPlan>(out);
}

std::optional<std::uint32_t> binding_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string rename_indexed(std::string_view text, std::string_view name, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t open = at + name.size();
    if (open >= text.size() || text[open] != '[') continue;
    if (at > 0 && identifier_byte(text[at - 1])) continue;
    if (at < from) continue;  // inside an index already renamed
    std::size_t depth = 0, close = open;
    for (; close < text.size(); ++close) {
      if (text[close] == '[') ++depth;
      if (text[close] == ']' && --depth == 0) break;
    }
    if (close >= text.size()) fatal("an index has its closing bracket");
    out.append(text.substr(from, at - from));
    out.append(replacement);
    out.push_back('(');
    out.append(rename_indexed(text.substr(open + 1, close - open - 1), name, replacement));
    out.push_back(')');
    from = close + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string band_name(std::uint32_t band) {
  switch (band) {
    case 0:
      return "pool_near";
    case 1:
      return "pool_middle";
    case 2:
      return "pool_far";
    default:
      return fmt::format("pool_spare{}", band - FIRST_SPARE_BAND);
  }
}

void band_binding(std::string& out, std::uint32_t binding, std::uint32_t band) {
  out += fmt::format("@group(0) @binding({}) var<storage, read> {}: array<u32>;\n", binding, band_name(band));
}

std::string pool_word_source(std::uint32_t bands) {
  std::string out = "\nfn pool_word(address: u32) -> u32 {\n"
                    "    let word = address & 536870911u;\n"
                    "    switch address >> 29u {\n";
  for (std::uint32_t i = 1; i < bands; ++i)
    out += fmt::format("        case {}u: {{ return {}[word]; }}\n", i, band_name(i));
  out += "        default: { return pool_near[word]; }\n"
         "    }\n"
         "}\n";
  return out;
}

std::string rewrite_bindings(std::string_view source, std::uint32_t cluster_chunk, std::uint32_t bands) {
  constexpr std::string_view marker = "@group(0) @binding(";
  std::optional<std::uint32_t> largest;
  for (std::size_t at = source.find(marker); at != std::string_view::npos; at = source.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::size_t end = source.find(')', start);
    if (end == std::string_view::npos) break;
    if (const auto n = binding_number(source.substr(start, end - start)))
      largest = largest ? std::max(*largest, *n) : *n;
  }
  const std::uint32_t next = largest ? *largest + 1 : 0;

  std::string text = rename_indexed(source, "clusters", "cluster_at");
  std::string additions = fmt::format(
      "\n"
      "@group(0) @binding({}) var<storage, read> clusters_more: array<Cluster>;\n"
      "const CLUSTER_CHUNK: u32 = {}u;\n"
      "fn cluster_at(index: u32) -> Cluster {{\n"
      "    if index < CLUSTER_CHUNK {{ return clusters[index]; }}\n"
      "    return clusters_more[index - CLUSTER_CHUNK];\n"
      "}}\n",
      next, cluster_chunk);

  constexpr std::string_view single = "var<storage, read> pool: array<u32>;";
  constexpr std::string_view vertices = "var<storage, read> vertices: array<u32>;";
  constexpr std::string_view triangles = "var<storage, read> triangles: array<u32>;";
  // The bands that take no old binding get new ones after clusters_more.
  std::optional<std::uint32_t> first_new_band;
  if (text.find(single) != std::string::npos) {
    text = shaders::replace_all(rename_indexed(text, "pool", "pool_word"), single,
                                "var<storage, read> pool_near: array<u32>;");
    first_new_band = 1;
  } else if (text.find(vertices) != std::string::npos) {
    text = rename_indexed(rename_indexed(text, "vertices", "pool_word"), "triangles", "pool_word");
    text = shaders::replace_all(std::move(text), vertices, "var<storage, read> pool_near: array<u32>;");
    if (text.find(triangles) == std::string::npos) fatal("the triangles binding has changed");
    text = shaders::replace_all(std::move(text), triangles, "var<storage, read> pool_middle: array<u32>;");
    first_new_band = 2;
  }
  if (first_new_band) {
    std::uint32_t binding = next;
    for (std::uint32_t band = *first_new_band; band < bands; ++band) band_binding(additions, ++binding, band);
    additions += pool_word_source(bands);
  }
  return text + additions;
}

std::string band_rewrite(std::string_view text, std::uint32_t bands, std::uint32_t cluster_chunk) {
  return rewrite_bindings(text, cluster_chunk, bands);
}

BandBindings band_bindings(const scene::GpuScene& gpu_scene) {
  BandBindings b;
  if (!gpu_scene.region_plan) return b;
  if (!gpu_scene.clusters_more || !gpu_scene.pool_far) fatal("a banded scene has its second cluster binding and far pool");
  b.clusters_more = gpu_scene.clusters_more->get();
  b.pools = {gpu_scene.pool_near.get(), gpu_scene.pool_middle.get(), gpu_scene.pool_far->get()};
  for (const webgpu::Buffer& spare : gpu_scene.pool_spares) b.pools.push_back(spare.get());
  const std::uint32_t bands = band_count(*gpu_scene.region_plan);
  if (b.pools.size() != bands) fatal("a banded scene has a pool for each of its {} bands, not {}", bands, b.pools.size());
  return b;
}

}  // namespace tarnwick::render::regions
