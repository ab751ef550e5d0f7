#include "tarnwick/asset/testing/writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarnwick/asset/paged.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::asset::testing {

namespace {

class Out {
 public:
  Bytes bytes;
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
  void raw(std::span<const std::uint8_t> s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  void raw(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  template <class T>
  void table(const std::vector<T>& v) {
    put<std::uint64_t>(v.size());
    for (const T& r : v) put(r);
  }
  void blob(std::span<const std::uint8_t> s) {
    put<std::uint64_t>(s.size());
    raw(s);
  }
  void blob(std::string_view s) {
    put<std::uint64_t>(s.size());
    raw(s);
  }
  void u32_text(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    raw(s);
  }
};

std::uint8_t pattern(std::uint8_t seed, std::size_t i) { return static_cast<std::uint8_t>(seed * 17 + i * 31 + (i >> 8)); }

Bytes filled(std::uint64_t size, std::uint8_t seed) {
  Bytes b(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern(seed, i);
  return b;
}

bool has_skin(const SceneIndex& x) {
  if (!x.bone_lists.empty() || !x.skeletons.empty() || !x.skins.empty() || !x.instance_skins.empty()) return true;
  return std::any_of(x.meshes.begin(), x.meshes.end(), [](const Mesh& m) { return m.skin_offset.has_value(); });
}

void section(Out& out, std::string_view tag, const Bytes& contents) {
  out.put(file::section_tag(tag));
  out.blob(contents);
}

template <class T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace

// ---------------------------------------------------------------- sections

Bytes encode_sea(const Sea& sea) {
  Out o;
  o.put(sea.level);
  o.raw(sea.description);
  return o.bytes;
}

Bytes encode_ponds(const Ponds& ponds) {
  Out o;
  o.put(static_cast<std::uint32_t>(ponds.ponds.size()));
  for (const Pond& p : ponds.ponds) o.put(p);
  o.raw(ponds.description);
  return o.bytes;
}

Bytes encode_cards(const Cards& cards) {
  Out o;
  o.table(cards.vertices);
  o.table(cards.cards);
  o.put(static_cast<std::uint32_t>(cards.images.size()));
  for (const CardImage& image : cards.images) {
    o.put(image.width);
    o.put(image.height);
    o.put(static_cast<std::uint32_t>(image.colour_levels.size()));
    for (const Bytes& l : image.colour_levels) o.blob(l);
    for (const Bytes& l : image.glow_levels) o.blob(l);
  }
  return o.bytes;
}

Bytes encode_entities(const std::vector<SceneEntity>& entities) {
  Out o;
  o.put(static_cast<std::uint32_t>(entities.size()));
  for (const SceneEntity& e : entities) {
    o.put(e.first_instance);
    o.put(e.end_instance);
    o.put(e.values);
    o.u32_text(e.name);
  }
  return o.bytes;
}

Bytes encode_gameplay(const std::vector<GameplayFile>& files) {
  Out o;
  o.put(static_cast<std::uint32_t>(files.size()));
  for (const GameplayFile& f : files) {
    o.u32_text(f.name);
    o.u32_text(f.text);
  }
  return o.bytes;
}

Bytes encode_skin(const file::SkinSection& skin) {
  Out o;
  o.table(skin.bone_lists);
  o.table(skin.skin_offsets);
  o.put(static_cast<std::uint32_t>(skin.skeletons.size()));
  for (const Skeleton& s : skin.skeletons) {
    o.put(static_cast<std::uint32_t>(s.joints.size()));
    for (const Joint& j : s.joints) {
      o.blob(j.name);
      o.put(j.parent);
      o.put(j.translation);
      o.put(j.rotation);
      o.put(j.matrix);
      o.put(j.scale);
      o.put(j.word);
    }
  }
  o.table(skin.skins);
  o.table(skin.instance_skins);
  return o.bytes;
}

Bytes encode_clips(const std::vector<Clip>& clips) {
  Out o;
  o.put(static_cast<std::uint32_t>(clips.size()));
  for (const Clip& c : clips) {
    o.blob(c.name);
    o.put(c.skeleton);
    o.put(c.frames);
    o.put(c.loops);
    o.table(c.tracks);
    o.table(c.rotation_keys);
    o.table(c.translation_keys);
  }
  return o.bytes;
}

Bytes encode_glow(const GlowMaps& glow) {
  Out o;
  o.put(glow.edge);
  o.put(static_cast<std::uint32_t>(glow.maps.size()));
  for (const auto& map : glow.maps) {
    o.put(static_cast<std::uint32_t>(map.size()));
    for (const Bytes& l : map) o.blob(l);
  }
  return o.bytes;
}

Bytes encode_split(const SplitMarker& split) {
  Out o;
  o.put(split.clusters_outside);
  o.put(split.inline_page_bytes_outside);
  return o.bytes;
}

Bytes encode_collision(const CollisionTables& t) {
  Out o;
  o.table(t.shapes);
  o.table(t.instance_map);
  o.put<std::uint64_t>(t.height_field ? 1 : 0);
  if (t.height_field) o.put(*t.height_field);
  return o.bytes;
}

file::SkinSection skin_section(const SceneIndex& x) {
  file::SkinSection s;
  s.bone_lists = x.bone_lists;
  for (const Mesh& m : x.meshes) s.skin_offsets.push_back(m.skin_offset.value_or(NO_SKIN_OFFSET));
  s.skeletons = x.skeletons;
  s.skins = x.skins;
  s.instance_skins = x.instance_skins;
  return s;
}

// ------------------------------------------------------------------- index

Bytes encode_index(const SceneIndex& x, const WriteOptions& options) {
  Out o;
  o.table(x.clusters);
  o.table(x.nodes);
  o.table(x.parts);
  o.table(x.dependencies);
  o.table(x.pages);
  o.put(x.inline_page_count);
  o.blob(x.inline_page_data);

  o.put<std::uint64_t>(x.meshes.size());
  for (const Mesh& m : x.meshes) {
    SceneMesh s;
    s.root_node = m.root_node ? static_cast<std::int32_t>(*m.root_node) : -1;
    s.quant_origin = m.quant_origin;
    s.quant_step = m.quant_step;
    s.uv_origin = m.uv_origin;
    s.uv_step = m.uv_step;
    o.put(s);
  }
  o.put<std::uint64_t>(x.instances.size());
  for (const Instance& i : x.instances) o.put(SceneInstance{i.mesh, i.material, i.transform});
  o.table(x.materials);
  o.table(x.lights);

  const StartingView view = x.starting_view.value_or(StartingView{});
  o.put<std::uint32_t>(x.starting_view ? 1 : 0);
  o.put(view.position);
  o.put(view.yaw);
  o.put(view.pitch);
  o.put(x.hierarchy_depth);
  o.put(x.source_triangles);
  o.put(x.unique_triangles);
  o.put(x.texture_edge);
  o.put(options.block_compressed_word.value_or(x.block_compressed ? 1u : 0u));
  o.put(static_cast<std::uint32_t>(x.texture_layers.size()));

  for (const TextureLevels& layer : x.texture_layers) {
    o.put(static_cast<std::uint32_t>(layer.colour.size()));
    for (const Bytes& l : layer.colour) o.blob(l);
    for (const Bytes& l : layer.normal) o.blob(l);
    for (const Bytes& l : layer.data) o.blob(l);
  }
  o.table(x.large_level_offsets);

  if (x.split) section(o, file::TAG_EXTP, encode_split(*x.split));
  if (x.sea) section(o, file::TAG_SEA, encode_sea(*x.sea));
  if (x.ponds) section(o, file::TAG_POND, encode_ponds(*x.ponds));
  if (!x.cards.empty()) section(o, file::TAG_CARD, encode_cards(x.cards));
  if (!x.entities.empty()) section(o, file::TAG_SRCE, encode_entities(x.entities));
  if (!x.gameplay_files.empty()) section(o, file::TAG_GAME, encode_gameplay(x.gameplay_files));
  if (x.collision) section(o, file::TAG_COLL, encode_collision(*x.collision));
  if (has_skin(x)) section(o, file::TAG_SKIN, encode_skin(skin_section(x)));
  if (!x.clips.empty()) section(o, file::TAG_CLIP, encode_clips(x.clips));
  if (x.glow.edge != 0 || !x.glow.maps.empty()) section(o, file::TAG_GLOW, encode_glow(x.glow));
  for (const auto& [tag, contents] : options.extra_sections) section(o, tag, contents);
  o.raw(options.index_tail);

  if (options.index_cut && *options.index_cut < o.bytes.size()) o.bytes.resize(*options.index_cut);
  return o.bytes;
}

Bytes deflate_raw(std::span<const std::uint8_t> bytes) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  if (!c) fatal("libdeflate could not allocate a compressor");
  Bytes out(libdeflate_deflate_compress_bound(c, bytes.size()));
  std::size_t n = libdeflate_deflate_compress(c, bytes.data(), bytes.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  if (n == 0) fatal("deflate failed");
  out.resize(n);
  return out;
}

Bytes page_block(std::span<const std::uint8_t> decoded, const PageEntry& entry) {
  return deflate_raw(file::encode_page_vertices(decoded, entry));
}

namespace {

// Bits as deflate packs them: from each byte's lowest bit up.
class BitWriter {
 public:
  Bytes bytes;
  // A value's `count` low bits, lowest first (a header field, extra bits).
  void value(std::uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bit((v >> i) & 1u);
  }
  // A Huffman code of `count` bits, highest first.
  void code(std::uint32_t c, int count) {
    for (int i = count - 1; i >= 0; --i) bit((c >> i) & 1u);
  }
  Bytes finish() {
    if (filled_ != 0) bytes.push_back(partial_);
    return std::move(bytes);
  }

 private:
  void bit(std::uint32_t b) {
    partial_ = static_cast<std::uint8_t>(partial_ | b << filled_);
    if (++filled_ == 8) {
      bytes.push_back(partial_);
      partial_ = 0;
      filled_ = 0;
    }
  }
  std::uint8_t partial_ = 0;
  int filled_ = 0;
};

}  // namespace

Bytes deflated_zeros(std::uint64_t count, std::span<const std::uint8_t> tail) {
  if (count == 0) fatal("deflated_zeros needs at least one byte");
  // One final block of the fixed codes: a literal 0, then copies of 258
  // bytes from one byte back (length code 285, distance code 0), the rest
  // as literals, then the tail's literals, then the end of the block.
  BitWriter w;
  w.value(1, 1);  // final block
  w.value(1, 2);  // fixed codes
  auto literal = [&](std::uint8_t v) {
    if (v < 144)
      w.code(0x30u + v, 8);
    else
      w.code(0x190u + (v - 144u), 9);
  };
  literal(0);
  for (std::uint64_t copies = (count - 1) / 258; copies > 0; --copies) {
    w.code(0xC0 + (285 - 280), 8);
    w.code(0, 5);
  }
  for (std::uint64_t rest = (count - 1) % 258; rest > 0; --rest) literal(0);
  for (std::uint8_t v : tail) literal(v);
  w.code(0, 7);  // end of block (256)
  return w.finish();
}

Bytes assemble_deflated(std::span<const std::uint8_t> index, std::span<const std::uint8_t> data,
                        const WriteOptions& options) {
  Out o;
  o.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(options.magic.data()), 8));
  o.put(options.version);
  o.put<std::uint32_t>(0);
  o.put<std::uint64_t>(file::HEADER_SIZE);
  o.put(static_cast<std::uint64_t>(static_cast<std::int64_t>(index.size()) + options.index_length_delta));
  o.raw(index);
  o.raw(data);
  if (options.file_cut && *options.file_cut < o.bytes.size()) o.bytes.resize(*options.file_cut);
  return o.bytes;
}

Bytes assemble(std::span<const std::uint8_t> inflated_index, std::span<const std::uint8_t> data,
               const WriteOptions& options) {
  return assemble_deflated(deflate_raw(inflated_index), data, options);
}

Bytes write_scene(SceneFile& scene, const WriteOptions& options) {
  SceneIndex& x = scene.index;
  const bool fill = !options.keep_block_fields;
  Out data;

  for (std::size_t k = 0; k < scene.pages.size(); ++k) {
    const std::size_t p = x.inline_page_count + k;
    if (p >= x.pages.size()) break;
    auto given = options.page_blocks.find(static_cast<std::uint32_t>(p));
    const Bytes block = given != options.page_blocks.end() ? given->second : page_block(scene.pages[k], x.pages[p]);
    if (fill) {
      x.pages[p].block_offset = data.bytes.size();
      x.pages[p].block_length = static_cast<std::uint32_t>(block.size());
    }
    data.raw(block);
  }

  if (!scene.texture_levels.empty()) {
    const std::uint32_t l = x.large_level_count();
    if (fill) x.large_level_offsets.assign(std::size_t{l} * scene.texture_levels.size(), 0);
    for (std::size_t t = 0; t < scene.texture_levels.size(); ++t) {
      const TextureLevels& levels = scene.texture_levels[t];
      for (std::size_t k = 0; k < levels.colour.size(); ++k) {
        if (fill && k < l) x.large_level_offsets[t * l + k] = data.bytes.size();
        data.raw(levels.colour[k]);
        if (k < levels.normal.size()) data.raw(levels.normal[k]);
        if (k < levels.data.size()) data.raw(levels.data[k]);
      }
    }
  }

  if (scene.collision_shapes) {
    const SceneCollision& c = *scene.collision_shapes;
    CollisionTables tables;
    std::vector<Bytes> blocks;
    for (const CollisionShape& s : c.shapes) {
      CollisionShapeRecord r;
      r.convex = s.convex ? 1 : 0;
      r.vertex_count = static_cast<std::uint32_t>(s.points.size());
      r.triangle_count = static_cast<std::uint32_t>(s.triangles.size());
      tables.shapes.push_back(r);
      Bytes raw = bytes_of(s.points);
      Bytes tris = bytes_of(s.triangles);
      raw.insert(raw.end(), tris.begin(), tris.end());
      blocks.push_back(deflate_raw(raw));
    }
    tables.instance_map = c.instance_map;
    if (c.height_field) {
      const HeightField& h = *c.height_field;
      HeightFieldRecord r;
      r.columns = h.columns;
      r.rows = h.rows;
      r.origin_x = h.origin_x;
      r.origin_z = h.origin_z;
      r.spacing_x = h.spacing_x;
      r.spacing_z = h.spacing_z;
      tables.height_field = r;
      blocks.push_back(deflate_raw(bytes_of(h.heights)));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto given = options.collision_blocks.find(i);
      const Bytes& block = given != options.collision_blocks.end() ? given->second : blocks[i];
      const std::uint64_t offset = data.bytes.size();
      if (i < tables.shapes.size()) {
        tables.shapes[i].block_offset = offset;
        tables.shapes[i].block_length = static_cast<std::uint32_t>(block.size());
      } else {
        tables.height_field->block_offset = offset;
        tables.height_field->block_length = static_cast<std::uint32_t>(block.size());
      }
      data.raw(block);
    }
    if (fill) x.collision = std::move(tables);
  }

  const Bytes index = deflate_raw(encode_index(x, options));
  if (fill) x.data_start = file::HEADER_SIZE + index.size();
  return assemble_deflated(index, data.bytes, options);
}

// ------------------------------------------------------------ descriptions

TestMesh quad_mesh(std::uint16_t at) {
  TestCluster c;
  const std::uint16_t s = 64;
  c.vertices = {
      {{at, 0, at}, {0, 1, 0}, {0, 0}},
      {{static_cast<std::uint16_t>(at + s), 0, at}, {0, 1, 0}, {4095, 0}},
      {{static_cast<std::uint16_t>(at + s), 0, static_cast<std::uint16_t>(at + s)}, {0, 1, 0}, {4095, 4095}},
      {{at, 0, static_cast<std::uint16_t>(at + s)}, {0, 1, 0}, {0, 4095}},
  };
  c.triangles = {{0, 2, 1}, {0, 3, 2}};
  TestMesh m;
  m.pages.push_back({{c}});
  return m;
}

TestMesh grid_mesh(std::uint32_t page_count, std::uint32_t clusters_per_page, std::uint32_t seed) {
  TestMesh m;
  for (std::uint32_t p = 0; p < page_count; ++p) {
    TestPage page;
    for (std::uint32_t k = 0; k < clusters_per_page; ++k) {
      TestCluster c;
      const std::uint32_t base = seed * 977 + p * 131 + k * 17;
      for (std::uint32_t v = 0; v < 6; ++v) {
        const float a = static_cast<float>(base + v) * 0.7f;
        TestVertex tv;
        tv.grid = {static_cast<std::uint16_t>(base + v * 40), static_cast<std::uint16_t>((base * 3 + v * 7) & 0xFFFF),
                   static_cast<std::uint16_t>(65535 - v * 91 - base)};
        tv.normal = {std::cos(a) * 0.6f, 0.8f, std::sin(a) * 0.6f};
        tv.uv = {static_cast<std::uint16_t>(v * 500 + base), static_cast<std::uint16_t>(4000 - v * 300)};
        c.vertices.push_back(tv);
      }
      c.triangles = {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}};
      c.level = static_cast<std::int32_t>(page_count - 1 - p);
      if (p > 0) c.depends_on = {(p - 1) * clusters_per_page};
      page.clusters.push_back(std::move(c));
    }
    m.pages.push_back(std::move(page));
  }
  return m;
}

std::uint32_t add_mesh(SceneFile& scene, const TestMesh& mesh, bool inline_pages) {
  SceneIndex& x = scene.index;
  if (inline_pages && x.pages.size() != x.inline_page_count)
    fatal("inline pages must be added before the first stored page");
  const auto first_cluster = static_cast<std::uint32_t>(x.clusters.size());
  const auto first_node = static_cast<std::uint32_t>(x.nodes.size());
  std::uint32_t cluster_total = 0;
  for (const TestPage& p : mesh.pages) cluster_total += static_cast<std::uint32_t>(p.clusters.size());
  const bool has_root = cluster_total > 1;
  x.nodes.resize(first_node + (has_root ? 1 : 0));

  std::uint32_t local = 0;
  std::uint64_t triangles = 0;
  for (const TestPage& tp : mesh.pages) {
    const auto page = static_cast<std::uint32_t>(x.pages.size());
    PageEntry entry;
    entry.first_part = static_cast<std::uint32_t>(x.parts.size());
    entry.part_count = static_cast<std::uint32_t>(tp.clusters.size());
    std::vector<PackedVertex> vertices;
    std::vector<std::uint32_t> words;
    for (const TestCluster& tc : tp.clusters) {
      if (tc.vertices.size() > 255 || tc.triangles.size() > 255) fatal("a test cluster is too big");
      Cluster c;
      c.vertex_offset = static_cast<std::uint32_t>(vertices.size() * 3);
      c.triangle_offset = static_cast<std::uint32_t>(words.size());
      c.counts = static_cast<std::uint32_t>(tc.vertices.size()) | static_cast<std::uint32_t>(tc.triangles.size()) << 8;
      std::array<float, 3> lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
      for (const TestVertex& v : tc.vertices) {
        vertices.push_back(PackedVertex::make(v.grid[0], v.grid[1], v.grid[2], scene::encode_normal(v.normal),
                                              v.uv[0], v.uv[1]));
        for (int k = 0; k < 3; ++k) {
          const float p = mesh.quant_origin[k] + static_cast<float>(v.grid[k]) * mesh.quant_step;
          lo[k] = std::min(lo[k], p);
          hi[k] = std::max(hi[k], p);
        }
      }
      if (tc.vertices.empty()) lo = hi = {0, 0, 0};
      c.center = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
      c.radius = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                           (hi[2] - lo[2]) * (hi[2] - lo[2])) / 2;
      c.lod_center = c.center;
      c.lod_radius = c.radius;
      c.lod_error = static_cast<float>(tc.level);
      std::vector<std::uint32_t> values;
      for (const auto& t : tc.triangles)
        values.push_back(std::uint32_t{t[0]} | std::uint32_t{t[1]} << 8 | std::uint32_t{t[2]} << 16);
      scene::push_u24_words(values, words);
      triangles += tc.triangles.size();

      const auto cluster = first_cluster + local;
      const auto leaf = static_cast<std::uint32_t>(x.nodes.size());
      Node n;
      n.center = c.center;
      n.radius = c.radius;
      n.lod_center = c.lod_center;
      n.lod_radius = c.lod_radius;
      n.max_parent_error = c.lod_error + 1;
      n.first = cluster;
      n.count = 1;
      n.is_leaf = NODE_LEAF | page;
      x.nodes.push_back(n);

      PagePart part;
      part.first_cluster = cluster;
      part.cluster_count = 1;
      part.first_dependency = static_cast<std::uint32_t>(x.dependencies.size());
      part.dependency_count = static_cast<std::uint32_t>(tc.depends_on.size());
      part.level = tc.level;
      part.node = leaf;
      part.page = page;
      for (std::uint32_t d : tc.depends_on) {
        if (d >= cluster_total) fatal("a test cluster depends on a cluster its mesh lacks");
        x.dependencies.push_back(first_cluster + d);
      }
      x.parts.push_back(part);
      x.clusters.push_back(c);
      ++local;
    }
    entry.vertex_count = static_cast<std::uint32_t>(vertices.size());
    entry.word_count = static_cast<std::uint32_t>(words.size());
    if (entry.decoded_size() > PAGE_SLOT_BYTES) fatal("a test page is larger than a pool slot");
    Bytes decoded(static_cast<std::size_t>(entry.decoded_size()));
    if (!vertices.empty()) std::memcpy(decoded.data(), vertices.data(), vertices.size() * 12);
    if (!words.empty()) std::memcpy(decoded.data() + vertices.size() * 12, words.data(), words.size() * 4);
    x.pages.push_back(entry);
    if (inline_pages) {
      x.inline_page_data.insert(x.inline_page_data.end(), decoded.begin(), decoded.end());
      ++x.inline_page_count;
    } else {
      scene.pages.push_back(std::move(decoded));
    }
  }
  // Once some clusters hang below coarser ones, those coarser ones start with children missing.
  for (std::uint32_t i = 0; i < cluster_total; ++i)
    for (std::uint32_t k = x.parts.size() - cluster_total; k < x.parts.size(); ++k) {
      const PagePart& part = x.parts[k];
      for (std::uint32_t d = 0; d < part.dependency_count; ++d)
        if (x.dependencies[part.first_dependency + d] == first_cluster + i)
          x.clusters[first_cluster + i].counts |= CLUSTER_CHILDREN_MISSING;
    }

  if (has_root) {
    Node& root = x.nodes[first_node];
    root.first = first_node + 1;
    root.count = cluster_total;
    root.is_leaf = 0;
    root.center = x.nodes[first_node + 1].center;
    for (std::uint32_t i = 1; i <= cluster_total; ++i) root.radius = std::max(root.radius, x.nodes[first_node + i].radius);
    root.lod_center = root.center;
    root.lod_radius = root.radius;
  }
  Mesh m;
  if (cluster_total > 0) m.root_node = first_node;
  m.quant_origin = mesh.quant_origin;
  m.quant_step = mesh.quant_step;
  m.uv_origin = mesh.uv_origin;
  m.uv_step = mesh.uv_step;
  x.meshes.push_back(m);
  x.hierarchy_depth = std::max(x.hierarchy_depth, has_root ? 2u : 1u);
  x.source_triangles += triangles;
  x.unique_triangles += triangles;
  return static_cast<std::uint32_t>(x.meshes.size() - 1);
}

std::uint32_t add_material(SceneFile& scene, std::int32_t texture_layer, std::uint32_t glow_number) {
  Material m;
  const auto n = static_cast<float>(scene.index.materials.size());
  m.base_color = {0.5f + n * 0.01f, 0.4f, 0.3f, 1.0f};
  m.emissive = {0, 0, 0};
  m.flags = glow_number << MATERIAL_GLOW_SHIFT;
  m.roughness = 0.7f;
  m.metallic = 0.0f;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = texture_layer;
  m.macro_variation = 0.1f;
  scene.index.materials.push_back(m);
  return static_cast<std::uint32_t>(scene.index.materials.size() - 1);
}

std::array<float, 16> translation(float x, float y, float z) {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

std::uint32_t add_instance(SceneFile& scene, std::uint32_t mesh, std::uint32_t material,
                           const std::array<float, 16>& transform) {
  scene.index.instances.push_back({transform, mesh, material});
  if (scene.index.collision) scene.index.collision->instance_map.push_back(NO_SHAPE);
  if (scene.collision_shapes) scene.collision_shapes->instance_map.push_back(NO_SHAPE);
  return static_cast<std::uint32_t>(scene.index.instances.size() - 1);
}

std::uint32_t add_texture_layer(SceneFile& scene, std::uint32_t edge, bool block_compressed, std::uint8_t seed) {
  SceneIndex& x = scene.index;
  if (x.texture_layers.empty()) {
    x.texture_edge = edge;
    x.block_compressed = block_compressed;
  }
  const std::uint32_t l = x.large_level_count();
  const std::uint32_t levels = 32 - static_cast<std::uint32_t>(__builtin_clz(x.texture_edge));
  TextureLevels small, large;
  for (std::uint32_t k = 0; k < levels; ++k) {
    const std::uint32_t s = x.texture_edge >> k;
    TextureLevels& to = k < l ? large : small;
    const auto colour = file::colour_level_size(s, x.block_compressed);
    const auto normal = file::normal_level_size(s, x.block_compressed);
    to.colour.push_back(filled(colour, static_cast<std::uint8_t>(seed + k)));
    to.normal.push_back(filled(normal, static_cast<std::uint8_t>(seed + k + 1)));
    to.data.push_back(filled(normal, static_cast<std::uint8_t>(seed + k + 2)));
  }
  x.texture_layers.push_back(std::move(small));
  scene.texture_levels.resize(x.texture_layers.size() - 1);
  scene.texture_levels.push_back(std::move(large));
  return static_cast<std::uint32_t>(x.texture_layers.size() - 1);
}

std::vector<Bytes> glow_map(std::uint32_t edge, std::uint8_t seed) {
  std::vector<Bytes> levels;
  for (std::uint32_t k = 0; (edge >> k) > 0; ++k) {
    const std::uint64_t b = (std::max(edge >> k, 1u) + 3) / 4;
    levels.push_back(filled(b * b * 16, static_cast<std::uint8_t>(seed + k)));
  }
  return levels;
}

CardImage card_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  CardImage image;
  image.width = width;
  image.height = height;
  const std::uint32_t levels = 32 - static_cast<std::uint32_t>(__builtin_clz(std::max(width, height)));
  for (std::uint32_t k = 0; k < levels; ++k) {
    const std::uint64_t w = (std::max(width >> k, 1u) + 3) / 4, h = (std::max(height >> k, 1u) + 3) / 4;
    image.colour_levels.push_back(filled(w * h * 16, static_cast<std::uint8_t>(seed + k)));
    image.glow_levels.push_back(filled(w * h * 16, static_cast<std::uint8_t>(seed + k + 7)));
  }
  return image;
}

CollisionShape box_shape(float h) {
  CollisionShape s;
  s.convex = true;
  for (int i = 0; i < 8; ++i) s.points.push_back({i & 1 ? h : -h, i & 2 ? h : -h, i & 4 ? h : -h});
  return s;
}

CollisionShape square_shape(float h) {
  CollisionShape s;
  s.points = {{-h, 0, -h}, {h, 0, -h}, {h, 0, h}, {-h, 0, h}};
  s.triangles = {{0, 2, 1}, {0, 3, 2}};
  return s;
}

Bytes page_bytes(const SceneFile& file, std::uint32_t page) {
  const std::uint32_t m = file.index.inline_page_count;
  if (page < m) {
    const auto bytes = paged::page_bytes(file.index, page);
    return Bytes(bytes.begin(), bytes.end());
  }
  return file.pages.at(page - m);
}

}  // namespace tarnwick::asset::testing
