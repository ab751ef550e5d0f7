#include "tarnwick/asset/join.h"

#include <algorithm>

#include "tarnwick/base/fatal.h"

namespace tarnwick::asset::join {

namespace {

std::optional<const char*> refusal(const SceneIndex& a, const SceneIndex& b) {
  if (a.split || b.split) return SPLIT;
  const bool both_textured = !a.texture_layers.empty() && !b.texture_layers.empty();
  if (both_textured && a.texture_edge != b.texture_edge) return TEXTURE_SIZE;
  if (both_textured && a.block_compressed != b.block_compressed) return TEXTURE_STORAGE;
  if (!a.glow.maps.empty() && !b.glow.maps.empty() && a.glow.edge != b.glow.edge) return GLOW_SIZE;
  if (!b.cards.cards.empty()) return CARDS;
  if (b.collision) {
    const auto& map = b.collision->instance_map;
    if (b.collision->height_field || std::any_of(map.begin(), map.end(), [](auto e) { return e != NO_SHAPE; }))
      return COLLISION;
  }
  return std::nullopt;
}

// The level of a page's first part, as unsigned; 0 when that part does not exist.
std::uint32_t first_level(const SceneIndex& x, const PageEntry& e) {
  if (e.first_part >= x.parts.size()) return 0;
  return static_cast<std::uint32_t>(x.parts[e.first_part].level);
}

std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

Expected<JoinedPages, JoinError> join_scenes(SceneIndex& a, SceneIndex b, std::uint64_t base_offset) {
  if (auto reason = refusal(a, b)) return unexpected(JoinError{*reason});

  const std::uint32_t C = u32(a.clusters.size()), N = u32(a.nodes.size()), D = u32(a.dependencies.size());
  const std::uint32_t E = u32(a.meshes.size()), T = u32(a.materials.size()), L = u32(a.texture_layers.size());
  const std::uint32_t G = u32(a.glow.maps.size()), B = u32(a.bone_lists.size()), K = u32(a.skeletons.size());
  const std::uint32_t S = u32(a.skins.size()), I = u32(a.instances.size());
  const std::uint32_t M1 = a.inline_page_count, M2 = b.inline_page_count;
  const std::uint64_t shift = base_offset + b.data_start - a.data_start;  // wraps like the offsets it moves

  JoinedPages result;
  result.bases = {I, E, T, S, L};

  a.clusters.insert(a.clusters.end(), b.clusters.begin(), b.clusters.end());

  for (Node n : b.nodes) {
    n.first += n.is_leaf == 0 ? N : C;
    a.nodes.push_back(n);
  }

  for (std::uint32_t d : b.dependencies) a.dependencies.push_back(d + C);

  for (Mesh m : b.meshes) {
    if (m.root_node) *m.root_node += N;
    if (m.skin_offset)
      m.skin_offset = static_cast<std::int32_t>(std::int64_t{B} + *m.skin_offset - std::int64_t{C});
    a.meshes.push_back(m);
  }

  a.bone_lists.insert(a.bone_lists.end(), b.bone_lists.begin(), b.bone_lists.end());

  // Pages: inline pages of both first, then the stored pages merged coarse before fine.
  struct Placed {
    bool second;
    std::uint32_t page;
  };
  std::vector<Placed> order;
  order.reserve(a.pages.size() + b.pages.size());
  for (std::uint32_t p = 0; p < M1; ++p) order.push_back({false, p});
  for (std::uint32_t p = 0; p < M2; ++p) order.push_back({true, p});
  {
    std::uint32_t i = M1, j = M2;
    const auto pa = u32(a.pages.size()), pb = u32(b.pages.size());
    while (i < pa && j < pb) {
      if (first_level(b, b.pages[j]) > first_level(a, a.pages[i]))
        order.push_back({true, j++});
      else
        order.push_back({false, i++});
    }
    while (i < pa) order.push_back({false, i++});
    while (j < pb) order.push_back({true, j++});
  }

  std::vector<PagePart> parts;
  std::vector<PageEntry> pages;
  parts.reserve(a.parts.size() + b.parts.size());
  pages.reserve(order.size());
  for (std::uint32_t n = 0; n < order.size(); ++n) {
    const SceneIndex& from = order[n].second ? b : a;
    PageEntry e = from.pages[order[n].page];
    if (std::uint64_t{e.first_part} + e.part_count > from.parts.size())
      fatal("a page's parts lie outside the part table");
    const auto first_part = u32(parts.size());
    for (std::uint32_t k = 0; k < e.part_count; ++k) {
      PagePart part = from.parts[e.first_part + k];
      if (order[n].second) {
        part.first_cluster += C;
        part.first_dependency += D;
        part.node += N;
      }
      part.page = n;
      parts.push_back(part);
    }
    e.first_part = first_part;
    if (order[n].second && order[n].page >= M2) e.block_offset += shift;
    pages.push_back(e);
  }
  for (const PagePart& part : parts) {
    if (part.node >= a.nodes.size()) fatal("a part names node {} of {}", part.node, a.nodes.size());
    std::uint32_t& word = a.nodes[part.node].is_leaf;
    word = (word & ~NODE_PAGE_MASK) | (part.page & NODE_PAGE_MASK);
  }
  for (std::size_t n = std::size_t{M1} + M2; n < order.size(); ++n)
    result.placements.push_back({order[n].second, order[n].page - (order[n].second ? M2 : M1)});
  a.parts = std::move(parts);
  a.pages = std::move(pages);
  a.inline_page_count = M1 + M2;
  a.inline_page_data.insert(a.inline_page_data.end(), b.inline_page_data.begin(), b.inline_page_data.end());

  for (Material m : b.materials) {
    if (m.glow_number() != 0) m.flags += G << MATERIAL_GLOW_SHIFT;
    if (m.texture_layer >= 0) m.texture_layer += static_cast<std::int32_t>(L);
    a.materials.push_back(m);
  }

  if (a.texture_layers.empty()) {
    a.texture_edge = b.texture_edge;
    a.block_compressed = b.block_compressed;
  }
  for (auto& layer : b.texture_layers) a.texture_layers.push_back(std::move(layer));
  for (std::uint64_t off : b.large_level_offsets) a.large_level_offsets.push_back(off + shift);

  if (a.glow.maps.empty()) a.glow.edge = b.glow.edge;
  for (auto& map : b.glow.maps) a.glow.maps.push_back(std::move(map));

  if (!a.instance_skins.empty() || !b.instance_skins.empty()) {
    a.instance_skins.resize(std::max<std::size_t>(a.instance_skins.size(), I), NO_SKIN);
    b.instance_skins.resize(std::max(b.instance_skins.size(), b.instances.size()), NO_SKIN);
    for (std::uint32_t s : b.instance_skins) a.instance_skins.push_back(s == NO_SKIN ? NO_SKIN : s + S);
  }

  for (Instance inst : b.instances) {
    inst.mesh += E;
    inst.material += T;
    a.instances.push_back(inst);
  }

  for (std::uint32_t s : b.skins) a.skins.push_back(s + K);
  for (auto& s : b.skeletons) a.skeletons.push_back(std::move(s));

  for (Clip& c : b.clips) {
    c.skeleton += K;
    a.clips.push_back(std::move(c));
  }

  for (SceneEntity& e : b.entities) {
    e.first_instance += I;
    e.end_instance += I;
    a.entities.push_back(std::move(e));
  }

  if (a.collision) a.collision->instance_map.resize(a.instances.size(), NO_SHAPE);

  a.lights.insert(a.lights.end(), b.lights.begin(), b.lights.end());

  a.hierarchy_depth = std::max(a.hierarchy_depth, b.hierarchy_depth);
  a.source_triangles += b.source_triangles;
  a.unique_triangles += b.unique_triangles;
  return result;
}

Expected<JoinBases, JoinError> join(SceneFile& first, SceneFile second) {
  std::vector<Bytes> second_pages = std::move(second.pages);
  std::vector<TextureLevels> second_levels = std::move(second.texture_levels);
  auto joined = join_scenes(first.index, std::move(second.index), 0);
  if (!joined) {
    return unexpected(joined.error());
  }
  std::vector<Bytes> pages;
  pages.reserve(joined->placements.size());
  std::vector<bool> moved_a(first.pages.size(), false), moved_b(second_pages.size(), false);
  for (const PagePlacement& p : joined->placements) {
    auto& list = p.from_second ? second_pages : first.pages;
    auto& moved = p.from_second ? moved_b : moved_a;
    if (p.stored_number >= list.size()) fatal("a placed page was never loaded");
    if (moved[p.stored_number]) fatal("each page is placed once");
    moved[p.stored_number] = true;
    pages.push_back(std::move(list[p.stored_number]));
  }
  first.pages = std::move(pages);
  for (auto& levels : second_levels) first.texture_levels.push_back(std::move(levels));
  if (first.collision_shapes) first.collision_shapes->instance_map.resize(first.index.instances.size(), NO_SHAPE);
  return joined->bases;
}

}  // namespace tarnwick::asset::join
