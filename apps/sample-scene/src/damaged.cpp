#include "damaged.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "tarnwick/asset/testing/writer.h"

namespace tarnwick::sample_scene {

namespace {

using asset::Bytes;
using asset::SceneIndex;
namespace writer = asset::testing;

constexpr std::uint32_t MOST = 0xFFFFFFFFu;

// Where the index's tables and its scene block begin in the inflated index.
struct IndexLayout {
  std::size_t clusters = 0, nodes = 0, parts = 0, dependencies = 0, pages = 0, scene_block = 0;
};

IndexLayout layout_of(const SceneIndex& x) {
  IndexLayout l;
  std::size_t at = 0;
  const auto table = [&](std::size_t& start, std::size_t count, std::size_t record) {
    start = at;
    at += 8 + count * record;
  };
  table(l.clusters, x.clusters.size(), sizeof(asset::Cluster));
  table(l.nodes, x.nodes.size(), sizeof(asset::Node));
  table(l.parts, x.parts.size(), sizeof(asset::PagePart));
  table(l.dependencies, x.dependencies.size(), 4);
  table(l.pages, x.pages.size(), sizeof(asset::PageEntry));
  at += 4 + 8 + x.inline_page_data.size();
  at += 8 + x.meshes.size() * sizeof(asset::SceneMesh);
  at += 8 + x.instances.size() * sizeof(asset::SceneInstance);
  at += 8 + x.materials.size() * sizeof(asset::Material);
  at += 8 + x.lights.size() * sizeof(asset::Light);
  l.scene_block = at;
  return l;
}

// Offsets within the scene block.
constexpr std::size_t VIEW_X = 4, VIEW_YAW = 16, DEPTH = 24, SOURCE_TRIANGLES = 28, TEXTURE_EDGE = 44,
                      TEXTURE_FLAG = 48, LAYER_COUNT = 52;

template <class T>
void put(Bytes& bytes, std::size_t at, T value) {
  if (at + sizeof value <= bytes.size()) std::memcpy(bytes.data() + at, &value, sizeof value);
}

float bits(std::uint32_t word) {
  float f;
  std::memcpy(&f, &word, 4);
  return f;
}

class Copies {
 public:
  explicit Copies(asset::SceneFile scene) : scene_(std::move(scene)) {
    const Bytes clean = writer::write_scene(scene_);  // fills every block offset and length
    data_.assign(clean.begin() + static_cast<std::ptrdiff_t>(scene_.index.data_start), clean.end());
    index_ = writer::encode_index(scene_.index);
    file_size_ = clean.size();
    out_.push_back({"clean", "nothing: the scene as written", clean});
  }

  const SceneIndex& x() const { return scene_.index; }
  IndexLayout layout() const { return layout_of(scene_.index); }
  std::uint64_t file_size() const { return file_size_; }

  // A copy whose decoded index is changed.
  void index(std::string name, std::string what, const std::function<void(SceneIndex&)>& change) {
    SceneIndex damaged = scene_.index;
    change(damaged);
    add(std::move(name), std::move(what), writer::encode_index(damaged), data_, {});
  }
  // A copy with one word of the inflated index overwritten.
  template <class T>
  void word(std::string name, std::string what, std::size_t at, T value) {
    Bytes damaged = index_;
    put(damaged, at, value);
    add(std::move(name), std::move(what), damaged, data_, {});
  }
  void header(std::string name, std::string what, const writer::WriteOptions& options) {
    add(std::move(name), std::move(what), index_, data_, options);
  }
  void data(std::string name, std::string what, const std::function<void(Bytes&)>& change) {
    Bytes damaged = data_;
    change(damaged);
    add(std::move(name), std::move(what), index_, damaged, {});
  }

  std::vector<DamagedCopy> take() { return std::move(out_); }

 private:
  void add(std::string name, std::string what, const Bytes& index, const Bytes& data,
           const writer::WriteOptions& options) {
    out_.push_back({std::move(name), std::move(what), writer::assemble(index, data, options)});
  }

  asset::SceneFile scene_;
  Bytes index_;
  Bytes data_;
  std::uint64_t file_size_ = 0;
  std::vector<DamagedCopy> out_;
};

// The first part of page `page`, or none.
std::optional<std::uint32_t> first_part_of(const SceneIndex& x, std::uint32_t page) {
  if (page >= x.pages.size() || x.pages[page].part_count == 0) return std::nullopt;
  return x.pages[page].first_part;
}

}  // namespace

std::vector<DamagedCopy> damaged_copies(asset::SceneFile scene) {
  Copies c(std::move(scene));
  const SceneIndex& x = c.x();
  const IndexLayout l = c.layout();
  const auto n = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  const std::uint32_t nodes = n(x.nodes.size()), pages = n(x.pages.size()), m = x.inline_page_count;
  const std::uint32_t clusters = n(x.clusters.size());

  // The scene block.
  for (const std::uint32_t depth : {100000u, 1u << 24, MOST, nodes + 1, nodes, 0u}) {
    c.index(fmt::format("depth-{}", depth), fmt::format("hierarchy depth {} ({} nodes)", depth, nodes),
            [depth](SceneIndex& d) { d.hierarchy_depth = depth; });
  }
  c.word("source-triangles-most", "source triangle count 2^64-1", l.scene_block + SOURCE_TRIANGLES,
         std::numeric_limits<std::uint64_t>::max());
  c.word("view-nan", "starting view x NaN", l.scene_block + VIEW_X, 0x7FC00000u);
  c.word("view-yaw-inf", "starting view yaw infinity", l.scene_block + VIEW_YAW, 0x7F800000u);
  for (const std::uint32_t edge : {0x80000000u, 0u, 3u, 512u}) {
    c.word(fmt::format("texture-edge-{}", edge), fmt::format("texture edge {}", edge), l.scene_block + TEXTURE_EDGE,
           edge);
  }
  c.word("texture-flag-2", "block-compressed flag 2", l.scene_block + TEXTURE_FLAG, 2u);
  c.word("layer-count-plus-1", "texture layer count + 1", l.scene_block + LAYER_COUNT,
         n(x.texture_layers.size() + 1));
  c.word("layer-count-most", "texture layer count 2^32-1", l.scene_block + LAYER_COUNT, MOST);

  // Table counts.
  c.word("clusters-count-plus-1", "cluster count + 1", l.clusters, std::uint64_t{clusters} + 1);
  c.word("nodes-count-most", "node count 2^64-1", l.nodes, std::numeric_limits<std::uint64_t>::max());
  c.word("parts-count-minus-1", "part count - 1", l.parts, std::uint64_t{x.parts.size()} - 1);
  c.word("dependencies-count-most", "dependency count 2^32", l.dependencies, std::uint64_t{1} << 32);
  c.word("pages-count-plus-1", "page count + 1", l.pages, std::uint64_t{pages} + 1);

  // The page table.
  const auto swap_pages = [&](const char* name, std::uint32_t a, std::uint32_t b) {
    if (a >= pages || b >= pages) return;
    c.index(name, fmt::format("page entries {} and {} swapped", a, b),
            [a, b](SceneIndex& d) { std::swap(d.pages[a], d.pages[b]); });
  };
  swap_pages("pages-swapped-stored", m, m + 1);
  swap_pages("pages-swapped-last", pages - 2, pages - 1);
  if (m >= 2) swap_pages("pages-swapped-inline", 0, 1);
  if (m >= 1) swap_pages("pages-swapped-inline-stored", m - 1, m);
  const std::uint32_t s = m < pages ? m : 0;  // a stored page when there is one
  const auto page = [&](std::string name, std::string what, std::function<void(asset::PageEntry&)> change) {
    c.index(std::move(name), fmt::format("page {}: {}", s, what), [s, change](SceneIndex& d) { change(d.pages[s]); });
  };
  page("page-block-length-most", "block length 2^32-1", [](auto& e) { e.block_length = MOST; });
  page("page-block-length-0", "block length 0", [](auto& e) { e.block_length = 0; });
  page("page-block-offset-most", "block offset 2^63", [](auto& e) { e.block_offset = std::uint64_t{1} << 63; });
  page("page-block-offset-file-size", "block offset at the file's length",
       [size = c.file_size()](auto& e) { e.block_offset = size; });
  page("page-vertex-count-most", "vertex count 2^32-1", [](auto& e) { e.vertex_count = MOST; });
  page("page-word-count-plus-1", "word count + 1", [](auto& e) { ++e.word_count; });
  page("page-part-count-plus-1", "part count + 1", [](auto& e) { ++e.part_count; });
  page("page-part-count-0", "part count 0", [](auto& e) { e.part_count = 0; });
  page("page-first-part-most", "first part 2^32-1", [](auto& e) { e.first_part = MOST; });

  // The parts.
  const std::optional<std::uint32_t> ps = first_part_of(x, s), pl = first_part_of(x, pages - 1);
  if (ps && pl && *ps != *pl) {
    c.index("parts-swapped", fmt::format("parts {} and {} swapped", *ps, *pl),
            [a = *ps, b = *pl](SceneIndex& d) { std::swap(d.parts[a], d.parts[b]); });
  }
  // The part with the most dependencies, for the dependency damage.
  std::uint32_t dependent = 0;
  for (std::uint32_t k = 0; k < x.parts.size(); ++k)
    if (x.parts[k].dependency_count > x.parts[dependent].dependency_count) dependent = k;
  const auto part = [&](std::string name, std::string what, std::uint32_t k,
                        std::function<void(asset::PagePart&)> change) {
    if (k >= x.parts.size()) return;
    c.index(std::move(name), fmt::format("part {}: {}", k, what), [k, change](SceneIndex& d) { change(d.parts[k]); });
  };
  const std::uint32_t p0 = ps.value_or(0);
  part("part-cluster-count-most", "cluster count 2^32-1", p0, [](auto& p) { p.cluster_count = MOST; });
  part("part-first-cluster-past", "first cluster past the table", p0, [clusters](auto& p) { p.first_cluster = clusters; });
  part("part-dependency-count-plus-1", "dependency count + 1", dependent, [](auto& p) { ++p.dependency_count; });
  part("part-first-dependency-most", "first dependency 2^32-1", dependent, [](auto& p) { p.first_dependency = MOST; });
  part("part-node-past", "node past the table", p0, [nodes](auto& p) { p.node = nodes; });
  part("part-page-past", "page past the table", p0, [pages](auto& p) { p.page = pages; });
  part("part-page-other", "page of another part", p0, [pages](auto& p) { p.page = (p.page + 1) % pages; });
  part("part-level-most", "level 2^31-1", p0, [](auto& p) { p.level = std::numeric_limits<std::int32_t>::max(); });
  part("part-level-minus-2", "level -2", p0, [](auto& p) { p.level = -2; });

  // The dependencies.
  if (x.parts[dependent].dependency_count > 0) {
    const std::uint32_t at = x.parts[dependent].first_dependency;
    // A cluster of the last page: finer than any page it could complete.
    const std::uint32_t finest = x.parts.back().first_cluster;
    c.index("dependency-finer", fmt::format("dependency {} names cluster {} of the last page", at, finest),
            [at, finest](SceneIndex& d) { d.dependencies[at] = finest; });
    c.index("dependency-past", fmt::format("dependency {} past the cluster table", at),
            [at, clusters](SceneIndex& d) { d.dependencies[at] = clusters; });
  }
  c.index("inline-count-plus-1", "inline page count + 1", [](SceneIndex& d) { ++d.inline_page_count; });
  c.index("inline-count-0", "inline page count 0", [](SceneIndex& d) { d.inline_page_count = 0; });

  // Clusters and nodes, which the GPU reads as they are.
  c.index("cluster-counts-most", "cluster 0's counts word 2^32-1", [](SceneIndex& d) { d.clusters[0].counts = MOST; });
  c.index("cluster-vertex-offset-most", "cluster 0's vertex offset 2^32-1",
          [](SceneIndex& d) { d.clusters[0].vertex_offset = MOST; });
  c.index("cluster-triangle-offset-most", "cluster 0's triangle offset 2^32-1",
          [](SceneIndex& d) { d.clusters[0].triangle_offset = MOST; });
  const auto interior = std::find_if(x.nodes.begin(), x.nodes.end(), [](const asset::Node& v) { return v.is_leaf == 0; });
  if (interior != x.nodes.end()) {
    const auto k = static_cast<std::uint32_t>(interior - x.nodes.begin());
    const auto node = [&](std::string name, std::string what, std::function<void(asset::Node&)> change) {
      c.index(std::move(name), fmt::format("node {}: {}", k, what), [k, change](SceneIndex& d) { change(d.nodes[k]); });
    };
    node("node-first-most", "first child 2^32-1", [](auto& v) { v.first = MOST; });
    node("node-count-most", "child count 2^32-1", [](auto& v) { v.count = MOST; });
    node("node-first-itself", "first child itself", [k](auto& v) {
      v.first = k;
      v.count = 1;
    });
  }
  const auto leaf = std::find_if(x.nodes.begin(), x.nodes.end(), [](const asset::Node& v) { return v.is_leaf != 0; });
  if (leaf != x.nodes.end()) {
    const auto k = static_cast<std::uint32_t>(leaf - x.nodes.begin());
    c.index("node-leaf-cleared", fmt::format("node {}: leaf word 0", k), [k](SceneIndex& d) { d.nodes[k].is_leaf = 0; });
    c.index("node-leaf-page-most", fmt::format("node {}: leaf page 2^30-1", k),
            [k](SceneIndex& d) { d.nodes[k].is_leaf = asset::NODE_LEAF | asset::NODE_PAGE_MASK; });
  }

  // Meshes, instances, materials and lights.
  c.index("mesh-root-last-node", "mesh 0's root the last node",
          [nodes](SceneIndex& d) { d.meshes[0].root_node = nodes - 1; });
  c.index("instance-mesh-past", "instance 0's mesh past the table",
          [](SceneIndex& d) { d.instances[0].mesh = static_cast<std::uint32_t>(d.meshes.size()); });
  c.index("material-texture-layer-past", "material 0's texture layer 1000 past the layers", [](SceneIndex& d) {
    d.materials[0].texture_layer = static_cast<std::int32_t>(d.texture_layers.size()) + 1000;
  });
  c.index("material-glow-past", "material 0's glow map past the maps",
          [](SceneIndex& d) { d.materials[0].flags |= 0xFFFFu << asset::MATERIAL_GLOW_SHIFT; });
  if (!x.lights.empty()) {
    c.index("light-range-nan", "light 0's range NaN", [](SceneIndex& d) { d.lights[0].range = bits(0x7FC00000u); });
    c.index("light-intensity-inf", "light 0's intensity infinite",
            [](SceneIndex& d) { d.lights[0].intensity[0] = bits(0x7F800000u); });
  }
  if (!x.large_level_offsets.empty()) {
    c.index("large-level-offset-most", "large texture level 0's offset 2^64-1",
            [](SceneIndex& d) { d.large_level_offsets[0] = std::numeric_limits<std::uint64_t>::max(); });
  }

  // Collision.
  if (x.collision && !x.collision->shapes.empty()) {
    c.index("collision-block-length-most", "collision shape 0's block length 2^32-1",
            [](SceneIndex& d) { d.collision->shapes[0].block_length = MOST; });
    c.index("collision-block-offset-most", "collision shape 0's block offset 2^63",
            [](SceneIndex& d) { d.collision->shapes[0].block_offset = std::uint64_t{1} << 63; });
    c.index("collision-vertex-count-most", "collision shape 0's point count 2^32-1",
            [](SceneIndex& d) { d.collision->shapes[0].vertex_count = MOST; });
  }
  if (x.collision && x.collision->height_field) {
    c.index("height-field-columns-most", "height field columns 2^32-1",
            [](SceneIndex& d) { d.collision->height_field->columns = MOST; });
    c.index("height-field-spacing-nan", "height field spacing NaN",
            [](SceneIndex& d) { d.collision->height_field->spacing_x = bits(0x7FC00000u); });
  }

  // The header and the data after the index.
  writer::WriteOptions o;
  o.index_length_delta = 1;
  c.header("index-length-plus-1", "index length + 1", o);
  o.index_length_delta = std::int64_t{1} << 40;
  c.header("index-length-2^40", "index length + 2^40", o);
  o = {};
  o.version = 4;
  c.header("version-4", "version 4", o);
  o = {};
  o.file_cut = static_cast<std::size_t>(c.file_size() - 100);
  c.header("file-cut", "the file's last 100 bytes cut", o);
  if (s < pages && s >= m) {
    const asset::PageEntry e = x.pages[s];
    c.data("page-block-garbage", fmt::format("page {}'s block overwritten with 0xFF", s), [e](Bytes& data) {
      const auto end = std::min<std::uint64_t>(e.block_offset + e.block_length, data.size());
      for (std::uint64_t b = e.block_offset; b < end; ++b) data[b] = 0xFF;
    });
  }
  return c.take();
}

}  // namespace tarnwick::sample_scene
