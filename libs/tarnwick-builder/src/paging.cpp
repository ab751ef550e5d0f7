#include <tarnwick/base/fatal.h>
#include <tarnwick/base/saturate.h>
#include <tarnwick/builder/collision.h>
#include <tarnwick/builder/paging.h>
#include <tarnwick/builder/partition.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace tarnwick::builder::paging {

namespace {

bool skinned(const ClusterDag& mesh) { return !mesh.bone_lists.empty(); }

// Vertex units a cluster takes: its vertices and, when skinned, its skin entries.
std::uint64_t vertex_units(const ClusterDag& mesh, const asset::Cluster& c) {
  const std::uint64_t v = c.vertex_count();
  return skinned(mesh) ? v + (2 * v + 2) / 3 : v;
}

const ClusterDag& mesh_of(const SceneInput& input, const PagingSet& set) {
  if (set.mesh >= input.meshes.size()) fatal("paging set mesh beyond the meshes");
  return input.meshes[set.mesh];
}

const asset::Cluster& cluster_of(const ClusterDag& mesh, const PagingSet& set, std::uint32_t i) {
  const std::uint64_t local = std::uint64_t{set.first_cluster} + i - set.cluster_base;
  if (local >= mesh.clusters.size()) fatal("sibling set cluster beyond the mesh's clusters");
  return mesh.clusters[local];
}

std::string bytes_of(const void* data, std::size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// Copies a cluster's vertex units and triangle values into the scratch.
void copy_cluster_ranges(PageBuilder& b, const ClusterDag& mesh, const asset::Cluster& c, std::uint32_t global) {
  const std::uint64_t units = vertex_units(mesh, c);
  const std::uint64_t tris = c.triangle_count();
  if (std::uint64_t{c.vertex_offset} + units > mesh.vertices.size() ||
      std::uint64_t{c.triangle_offset} + tris > mesh.triangles.size())
    fatal("cluster ranges lie within the mesh's tables");
  PageBuilder::ScratchCluster s{};
  s.vertex_start = b.scratch_vertices.size();
  b.scratch_vertices.insert(b.scratch_vertices.end(), mesh.vertices.begin() + c.vertex_offset,
                            mesh.vertices.begin() + static_cast<std::ptrdiff_t>(c.vertex_offset + units));
  s.vertex_end = b.scratch_vertices.size();
  s.triangle_start = b.scratch_triangles.size();
  b.scratch_triangles.insert(b.scratch_triangles.end(), mesh.triangles.begin() + c.triangle_offset,
                             mesh.triangles.begin() + static_cast<std::ptrdiff_t>(c.triangle_offset + tris));
  s.triangle_end = b.scratch_triangles.size();
  s.global = global;
  b.scratch_clusters.push_back(s);
}

}  // namespace

std::vector<std::uint32_t> leaves_of_sets(const ClusterDag& mesh) {
  constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::unordered_map<std::uint32_t, std::uint32_t> set_of_first;
  for (std::size_t s = 0; s < mesh.sibling_links.size(); ++s)
    set_of_first[mesh.sibling_links[s].first] = static_cast<std::uint32_t>(s);
  std::vector<std::uint32_t> leaves(mesh.sibling_links.size(), NONE);
  for (std::size_t n = 0; n < mesh.nodes.size(); ++n) {
    if (mesh.nodes[n].is_leaf == 0) continue;
    auto it = set_of_first.find(mesh.nodes[n].first);
    if (it == set_of_first.end()) fatal("a leaf node names the first cluster of a sibling set");
    leaves[it->second] = static_cast<std::uint32_t>(n);
  }
  for (std::uint32_t leaf : leaves)
    if (leaf == NONE) fatal("every sibling set has a leaf");
  return leaves;
}

std::vector<std::uint32_t> set_order_keys(const ClusterDag& mesh, const std::vector<std::uint32_t>& leaves) {
  std::vector<std::array<float, 3>> centres;
  centres.reserve(leaves.size());
  for (std::uint32_t leaf : leaves) {
    if (leaf >= mesh.nodes.size()) fatal("set leaf beyond the nodes");
    centres.push_back(mesh.nodes[leaf].center);
  }
  std::vector<std::uint32_t> codes(leaves.size(), 0);
  if (centres.empty()) return codes;
  std::array<float, 3> lo = centres[0], hi = centres[0];
  for (const auto& c : centres)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], c[k]);
      hi[k] = std::max(hi[k], c[k]);
    }
  const float e = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6f});
  for (std::size_t i = 0; i < centres.size(); ++i) {
    std::uint32_t q[3];
    for (int k = 0; k < 3; ++k) q[k] = saturating_cast<std::uint32_t>((centres[i][k] - lo[k]) / e * 1023.0f);
    codes[i] = partition::morton_code(q[0], q[1], q[2]);
  }
  return codes;
}

std::uint64_t set_bytes(const SceneInput& input, const PagingSet& set) {
  const ClusterDag& mesh = mesh_of(input, set);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < set.cluster_count; ++i) {
    const asset::Cluster& c = cluster_of(mesh, set, i);
    total += vertex_units(mesh, c) * 12 + ((std::uint64_t{c.triangle_count()} * 3 + 3) & ~std::uint64_t{3});
  }
  return total;
}

bool add_set(PageBuilder& b, const SceneInput& input, const PagingSet& set, asset::SceneFile& scene) {
  if (set_bytes(input, set) > PAGE_CAPACITY) fatal("a sibling set must fit in a page");
  const ClusterDag& mesh = mesh_of(input, set);
  b.scratch_vertices.clear();
  b.scratch_triangles.clear();
  b.scratch_clusters.clear();
  for (std::uint32_t i = 0; i < set.cluster_count; ++i)
    copy_cluster_ranges(b, mesh, cluster_of(mesh, set, i), set.first_cluster + i);
  const std::uint64_t clusters_before = b.clusters_in_page;
  b.clusters_in_page += set.cluster_count;
  std::vector<std::uint32_t> values, words;
  for (const PageBuilder::ScratchCluster& s : b.scratch_clusters) {
    const std::string run = bytes_of(b.scratch_vertices.data() + s.vertex_start,
                                     (s.vertex_end - s.vertex_start) * sizeof(asset::PackedVertex));
    std::uint32_t first_unit;
    if (auto it = b.vertex_map.find(run); it != b.vertex_map.end()) {
      first_unit = it->second;
    } else {
      first_unit = static_cast<std::uint32_t>(b.vertex_units.size());
      b.vertex_units.insert(b.vertex_units.end(), b.scratch_vertices.begin() + static_cast<std::ptrdiff_t>(s.vertex_start),
                            b.scratch_vertices.begin() + static_cast<std::ptrdiff_t>(s.vertex_end));
      b.vertex_map.emplace(run, first_unit);
    }
    values.assign(b.scratch_triangles.begin() + static_cast<std::ptrdiff_t>(s.triangle_start),
                  b.scratch_triangles.begin() + static_cast<std::ptrdiff_t>(s.triangle_end));
    words.clear();
    asset::scene::push_u24_words(values, words);
    const std::string packed = bytes_of(words.data(), words.size() * 4);
    std::uint32_t first_word;
    if (auto it = b.triangle_map.find(packed); it != b.triangle_map.end()) {
      first_word = it->second;
    } else {
      first_word = static_cast<std::uint32_t>(b.triangle_words.size());
      b.triangle_words.insert(b.triangle_words.end(), words.begin(), words.end());
      b.triangle_map.emplace(packed, first_word);
    }
    if (s.global >= scene.index.clusters.size()) fatal("sibling set cluster beyond the scene's clusters");
    asset::Cluster& out = scene.index.clusters[s.global];
    out.vertex_offset = first_unit * 3;
    out.triangle_offset = first_word;
  }
  if (b.vertex_units.size() * 12 + b.triangle_words.size() * 4 <= PAGE_CAPACITY) {
    b.committed.vertex_count = static_cast<std::uint32_t>(b.vertex_units.size());
    b.committed.word_count = static_cast<std::uint32_t>(b.triangle_words.size());
    ++b.committed.part_count;
    asset::PagePart part;
    part.first_cluster = set.first_cluster;
    part.cluster_count = set.cluster_count;
    part.first_dependency = set.first_parent;
    part.dependency_count = set.parent_count;
    part.level = static_cast<std::int32_t>(set.level_key);
    part.node = set.leaf_node;
    part.page = static_cast<std::uint32_t>(scene.index.pages.size());
    part.reserved = 0;
    scene.index.parts.push_back(part);
    if (set.level_key == ROOT_LEVEL_KEY) scene.index.inline_page_count = part.page + 1;
    return true;
  }
  b.clusters_in_page = clusters_before;
  b.vertex_units.resize(b.committed.vertex_count);
  b.triangle_words.resize(b.committed.word_count);
  std::erase_if(b.vertex_map, [&](const auto& e) { return e.second >= b.committed.vertex_count; });
  std::erase_if(b.triangle_map, [&](const auto& e) { return e.second >= b.committed.word_count; });
  return false;
}

void close_page(asset::SceneFile& scene, PageBuilder& b, bool open, std::uint32_t level_key) {
  asset::Bytes bytes(b.vertex_units.size() * 12 + b.triangle_words.size() * 4);
  if (!b.vertex_units.empty()) std::memcpy(bytes.data(), b.vertex_units.data(), b.vertex_units.size() * 12);
  if (!b.triangle_words.empty())
    std::memcpy(bytes.data() + b.vertex_units.size() * 12, b.triangle_words.data(), b.triangle_words.size() * 4);
  if (open && level_key == ROOT_LEVEL_KEY)
    scene.index.inline_page_data.insert(scene.index.inline_page_data.end(), bytes.begin(), bytes.end());
  else
    scene.pages.push_back(std::move(bytes));
  asset::PageEntry entry = b.committed;
  entry.block_offset = 0;
  entry.block_length = 0;
  entry.first_part = static_cast<std::uint32_t>(scene.index.parts.size()) - entry.part_count;
  entry.reserved = 0;
  scene.index.pages.push_back(entry);
  b.vertex_units.clear();
  b.triangle_words.clear();
  b.clusters_in_page = 0;
  b.committed = asset::PageEntry{};
  b.vertex_map.clear();
  b.triangle_map.clear();
}

asset::SceneFile lay_out_pages(const SceneInput& input) {
  asset::SceneFile scene;
  asset::SceneIndex& ix = scene.index;
  ix.materials = input.materials;
  ix.instances = input.instances;
  ix.lights = input.lights;
  ix.gameplay_files = input.gameplay_files;
  ix.entities = input.other.entities;
  ix.skeletons = input.other.skeletons;
  ix.skins = input.other.skins;
  ix.instance_skins = input.other.instance_skins;
  ix.clips = input.other.clips;
  ix.glow = input.other.glow;
  ix.cards = input.other.cards;
  ix.sea = input.other.sea;
  ix.ponds = input.other.ponds;
  ix.starting_view = input.other.starting_view;
  for (const asset::Instance& instance : input.instances) {
    if (instance.mesh >= input.meshes.size()) fatal("instance mesh beyond the meshes");
    ix.source_triangles += input.meshes[instance.mesh].source_triangles;
  }
  for (const ClusterDag& mesh : input.meshes) ix.unique_triangles += mesh.source_triangles;
  ix.hierarchy_depth = 1;
  ix.inline_page_count = 0;

  std::vector<PagingSet> sets;
  for (std::size_t m = 0; m < input.meshes.size(); ++m) {
    const ClusterDag& mesh = input.meshes[m];
    const auto cluster_base = static_cast<std::uint32_t>(ix.clusters.size());
    const auto node_base = static_cast<std::uint32_t>(ix.nodes.size());
    const auto parents_base = static_cast<std::uint32_t>(ix.dependencies.size());
    const auto bone_base = static_cast<std::uint32_t>(ix.bone_lists.size());
    asset::Mesh entry;
    if (!mesh.clusters.empty()) entry.root_node = mesh.root_node + node_base;
    if (skinned(mesh)) {
      const std::int64_t offset = std::int64_t{bone_base} - std::int64_t{cluster_base};
      if (offset < INT32_MIN || offset > INT32_MAX) fatal("a mesh's bone-list offset fits 32 bits");
      entry.skin_offset = static_cast<std::int32_t>(offset);
    }
    entry.quant_origin = mesh.quant_origin;
    entry.quant_step = mesh.quant_step;
    entry.uv_origin = mesh.uv_origin;
    entry.uv_step = mesh.uv_step;
    ix.meshes.push_back(entry);
    ix.bone_lists.insert(ix.bone_lists.end(), mesh.bone_lists.begin(), mesh.bone_lists.end());
    ix.hierarchy_depth = std::max(ix.hierarchy_depth, mesh.depth);
    for (asset::Node node : mesh.nodes) {
      node.first += node.is_leaf != 0 ? cluster_base : node_base;
      ix.nodes.push_back(node);
    }
    ix.clusters.insert(ix.clusters.end(), mesh.clusters.begin(), mesh.clusters.end());
    for (std::uint32_t p : mesh.parents) ix.dependencies.push_back(p + cluster_base);
    const std::vector<std::uint32_t> leaves = leaves_of_sets(mesh);
    const std::vector<std::uint32_t> codes = set_order_keys(mesh, leaves);
    for (std::size_t s = 0; s < mesh.sibling_links.size(); ++s) {
      const SiblingLinks& l = mesh.sibling_links[s];
      PagingSet p;
      p.first_cluster = l.first + cluster_base;
      p.cluster_count = l.count;
      p.first_parent = l.first_parent + parents_base;
      p.parent_count = l.parent_count;
      p.level_key = l.parent_count == 0 ? ROOT_LEVEL_KEY : l.level;
      p.leaf_node = leaves[s] + node_base;
      p.mesh = static_cast<std::uint32_t>(m);
      p.morton = codes[s];
      p.cluster_base = cluster_base;
      sets.push_back(p);
    }
  }

  std::stable_sort(sets.begin(), sets.end(), [](const PagingSet& a, const PagingSet& b) {
    if (a.level_key != b.level_key) return a.level_key > b.level_key;
    if (a.mesh != b.mesh) return a.mesh < b.mesh;
    return a.morton < b.morton;
  });

  PageBuilder builder;
  std::vector<std::uint8_t> placed(sets.size(), 0);
  bool open = false;
  std::uint32_t level_key = 0;
  auto free_bytes = [&] {
    const std::uint64_t used =
        std::uint64_t{builder.committed.vertex_count} * 12 + std::uint64_t{builder.committed.word_count} * 4;
    return used >= PAGE_CAPACITY ? 0 : PAGE_CAPACITY - used;
  };
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (placed[i]) continue;
    const PagingSet& set = sets[i];
    if (open && (set.level_key != level_key || set.cluster_count + builder.clusters_in_page > MAX_PAGE_CLUSTERS))
      close_page(scene, builder, open, level_key);
    level_key = set.level_key;
    open = true;
    if (add_set(builder, input, set, scene)) {
      placed[i] = 1;
      continue;
    }
    // Fill the end of the page with later small sets of this level and mesh.
    for (std::size_t j = i + 1; j < sets.size() && j <= i + LOOK_AHEAD; ++j) {
      const PagingSet& next = sets[j];
      if (next.level_key != level_key || free_bytes() < LOOK_AHEAD_MIN_FREE || next.mesh != set.mesh) break;
      if (placed[j]) continue;
      if (set_bytes(input, next) > free_bytes() || next.cluster_count + builder.clusters_in_page > MAX_PAGE_CLUSTERS)
        continue;
      placed[j] = add_set(builder, input, next, scene) ? 1 : 0;
    }
    close_page(scene, builder, open, level_key);
    if (!add_set(builder, input, set, scene)) fatal("a sibling set must fit in a page");
    placed[i] = 1;
  }
  if (builder.committed.part_count > 0) close_page(scene, builder, open, level_key);

  for (const asset::PagePart& part : ix.parts) {
    if (part.node >= ix.nodes.size()) fatal("set leaf beyond the scene's nodes");
    ix.nodes[part.node].is_leaf = part.page | asset::NODE_LEAF;
  }
  for (std::uint32_t c : ix.dependencies) {
    if (c >= ix.clusters.size()) fatal("parent cluster beyond the scene's clusters");
    ix.clusters[c].counts |= asset::CLUSTER_CHILDREN_MISSING;
  }

  ix.texture_edge = input.top_texture_size;
  ix.block_compressed = input.texture_flag;
  std::size_t k = 0;
  while ((input.top_texture_size >> k) > RESIDENT_TEXTURE_EDGE) ++k;
  for (const asset::TextureLevels& t : input.textures) {
    asset::TextureLevels streamed, resident;
    auto split = [k](const std::vector<asset::Bytes>& chain, std::vector<asset::Bytes>& first,
                     std::vector<asset::Bytes>& rest) {
      if (chain.size() < k) fatal("a texture chain holds every streamed level");
      first.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(k));
      rest.assign(chain.begin() + static_cast<std::ptrdiff_t>(k), chain.end());
    };
    split(t.colour, streamed.colour, resident.colour);
    split(t.normal, streamed.normal, resident.normal);
    split(t.data, streamed.data, resident.data);
    scene.texture_levels.push_back(std::move(streamed));
    ix.texture_layers.push_back(std::move(resident));
  }

  scene.collision_shapes = collision::build_scene_collision(input);
  return scene;
}

}  // namespace tarnwick::builder::paging
