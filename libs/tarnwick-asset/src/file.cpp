#include "tarnwick/asset/file.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "index_inflate.h"
#include "reader.h"
#include "tarnwick/asset/paged.h"
#include "tarnwick/base/fatal.h"

namespace tarnwick::asset {

std::uint32_t SceneIndex::large_level_count() const {
  std::uint32_t l = 0;
  while (l < 32 && (texture_edge >> l) > file::INLINE_TEXTURE_EDGE) ++l;
  return l;
}

namespace file {

using detail::Reader;

namespace {

SceneError err(SceneErrorKind k) { return SceneError(k); }

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  if (!d) fatal("libdeflate could not allocate a decompressor");
  return d.get();
}

bool is_pow2(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The block at data start + offset of `length` bytes, or nothing when it
// leaves the file or can't be read.
bool block_in_file(SceneBytes& file, std::uint64_t data_start, std::uint64_t offset, std::uint64_t length,
                   std::span<const std::uint8_t>& out) {
  std::uint64_t at = 0, end = 0;
  if (!detail::add_u64(data_start, offset, at) || !detail::add_u64(at, length, end) || end > file.length())
    return false;
  auto block = file.read(at, length);
  if (!block || block->size() != length) return false;
  out = *block;
  return true;
}

// The largest first guess at a block's inflated size: bytes that fail at
// once then cost little, however many there are.
constexpr std::size_t FIRST_GUESS_MOST = std::size_t{16} << 20;

// Inflates a block whose inflated size is unknown: from a guess, the
// buffer doubles (each freed before the next) until the block fits, never
// past `limit`.
BoundedInflate inflate_growing(std::span<const std::uint8_t> block, std::size_t limit) {
  std::size_t size = std::min({limit, FIRST_GUESS_MOST, std::max<std::size_t>(4096, block.size() * 4)});
  for (;;) {
    BoundedInflate out = inflate_bounded(block, size);
    if (!out.too_long || size >= limit) return out;
    size = size > limit / 2 ? limit : size * 2;
  }
}

// The first room's guess at an index's inflated size.
std::uint64_t index_guess(std::uint64_t index_length) {
  return std::max<std::uint64_t>(4096, detail::saturating_mul(index_length, 4));
}

}  // namespace

std::size_t first_index_room(std::uint64_t index_length, std::size_t limit) {
  const std::uint64_t most = std::min<std::uint64_t>(INDEX_STRETCH, limit + std::uint64_t{1});
  return static_cast<std::size_t>(std::min(index_guess(index_length), most));
}

std::size_t next_index_room(std::size_t room, std::size_t limit) {
  const std::size_t grown = room < INDEX_STRETCH ? std::min(2 * room, INDEX_STRETCH) : room + INDEX_STRETCH;
  return std::min(grown, limit + 1);
}

// Inflates the index as its compressed bytes are read, a stretch at a
// time, so that they are never held whole beside the inflated bytes
// (libdeflate inflates only whole buffers; zlib, which libpng brings,
// inflates a stream). The inflated bytes go into room guessed from the
// compressed length, doubled up to a stretch as they need, so that a small
// index or bytes that fail at once cost little. Past a stretch they move
// once to room for one byte past `limit` (which tells an index that is too
// long): the system gives that room memory only as the bytes are written,
// a stretch at a time, and nothing larger than a stretch is ever copied or
// left freed beside it.
//
// zlib goes on as long as it makes progress, taking compressed bytes or
// giving inflated ones. Having taken the last compressed byte, it may
// still hold inflated bytes it had no room for (the rest of a match, the
// symbols left in its bit buffer): the room grows for them like for any
// other, and only a call that can make no progress at all, with room to
// write into, ends a stream that has not reached its end.
IndexInflate inflate_index(SceneBytes& file, const Header& header, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fatal("zlib could not start inflating");  // raw deflate, no header
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ends(&z, inflateEnd);
  IndexInflate out;
  Bytes& bytes = out.bytes;
  // A long compressed index inflates past a stretch: its room moves to the
  // limit's at once.
  if (index_guess(header.index_length) > INDEX_STRETCH) bytes.reserve(limit + 1);
  std::uint64_t read = 0;  // compressed bytes handed to zlib
  std::size_t written = 0;
  for (;;) {
    if (z.avail_in == 0 && read < header.index_length) {
      const std::uint64_t count = std::min<std::uint64_t>(INDEX_STRETCH, header.index_length - read);
      auto stretch = file.read(header.index_offset + read, count);
      if (!stretch || stretch->size() != count) {
        out.ending = IndexInflate::Unread;
        return out;
      }
      z.next_in = const_cast<Bytef*>(stretch->data());
      z.avail_in = static_cast<uInt>(count);
      read += count;
    }
    if (written == bytes.size()) {
      // The room is full (none is given yet at first), and the bytes are
      // not more than `limit`, so it can grow.
      const std::size_t room =
          bytes.empty() ? first_index_room(header.index_length, limit) : next_index_room(written, limit);
      if (room > bytes.capacity()) bytes.reserve(room <= INDEX_STRETCH ? room : limit + 1);
      bytes.resize(room);
    }
    z.next_out = bytes.data() + written;
    z.avail_out = static_cast<uInt>(bytes.size() - written);
    const uInt unused = z.avail_in;
    const std::size_t before = written;
    const int status = inflate(&z, Z_NO_FLUSH);
    written = bytes.size() - z.avail_out;
    if (status == Z_MEM_ERROR) fatal("zlib ran out of memory inflating an index");
    // Past the limit it is too long, however it would go on.
    if (written > limit) {
      out.ending = IndexInflate::TooLong;
      return out;
    }
    if (status == Z_STREAM_END) break;
    // Z_OK is progress. Z_BUF_ERROR is none: with room to write, that is a
    // stream whose compressed bytes are all handed over before its end.
    // Anything else is damage.
    if (status != Z_OK || (z.avail_in == unused && written == before)) return out;
  }
  out.ending = IndexInflate::Whole;
  bytes.resize(written);
  return out;
}

namespace {

// The header checked and the index inflated and parsed; a split file is
// left to the caller.
Expected<SceneIndex, SceneError> open_index(SceneBytes& file) {
  const auto truncated = unexpected(err(SceneErrorKind::Truncated));
  const std::uint64_t head_length = std::min<std::uint64_t>(file.length(), HEADER_SIZE);
  auto head = file.read(0, head_length);
  if (!head || head->size() != head_length) return truncated;
  auto header = read_header(*head, file.length());
  if (!header) return unexpected(header.error());
  auto damaged = [&](Damage damage, std::uint64_t most) {
    return unexpected(SceneError::damaged({"the index", header->index_offset, header->index_length, damage, most}));
  };
  if (header->index_length > MAX_INDEX_BYTES) return damaged(Damage::LongerThanMost, MAX_INDEX_BYTES);
  IndexInflate inflated = inflate_index(file, *header, MAX_INDEX_BYTES);
  switch (inflated.ending) {
    case IndexInflate::Whole: break;
    case IndexInflate::Unread: return truncated;
    case IndexInflate::TooLong: return damaged(Damage::InflatesPastMost, MAX_INDEX_BYTES);
    case IndexInflate::Damaged: return damaged(Damage::DoesNotInflate, 0);
  }
  return parse_index(inflated.bytes, header->data_start());
}

// Stores a decoded section (a later one replaces an earlier one), or gives its error.
template <class T, class Into>
std::optional<SceneError> take(Expected<T, SceneError> decoded, Into& into) {
  if (!decoded) return decoded.error();
  into = std::move(*decoded);
  return std::nullopt;
}

Expected<void, SceneError> check_layer(const SceneIndex& index, const TextureLevels& layer) {
  const auto bad = err(SceneErrorKind::BadTextures);
  const std::uint32_t e = index.texture_edge;
  if (!is_pow2(e) || (index.block_compressed && e < 4)) return unexpected(bad);
  const std::uint32_t log2e = 31 - static_cast<std::uint32_t>(__builtin_clz(e));
  const std::uint32_t l = index.large_level_count();
  const std::uint32_t n = log2e + 1 - l;
  if (layer.colour.size() != n) return unexpected(bad);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t s = e >> (l + i);
    if (layer.colour[i].size() != colour_level_size(s, index.block_compressed)) return unexpected(bad);
    if (layer.normal[i].size() != normal_level_size(s, index.block_compressed)) return unexpected(bad);
    if (layer.data[i].size() != layer.normal[i].size()) return unexpected(bad);
  }
  return {};
}

Expected<void, SceneError> check_pages(const SceneIndex& x) {
  const auto bad = unexpected(err(SceneErrorKind::BadPages));
  const std::uint64_t c = x.cluster_count();
  for (const PagePart& p : x.parts) {
    if (std::uint64_t{p.first_cluster} + p.cluster_count > c) return bad;
    if (std::uint64_t{p.first_dependency} + p.dependency_count > x.dependencies.size()) return bad;
    if (p.page >= x.pages.size() || p.node >= x.nodes.size()) return bad;
  }
  for (const PageEntry& e : x.pages) {
    if (e.decoded_size() > PAGE_SLOT_BYTES) return bad;
    if (std::uint64_t{e.first_part} + e.part_count > x.parts.size()) return bad;
  }
  if (x.inline_page_count > x.pages.size()) return bad;
  std::uint64_t inline_bytes = 0;
  for (std::uint32_t p = 0; p < x.inline_page_count; ++p) inline_bytes += x.pages[p].decoded_size();
  const std::uint64_t held = x.split ? x.split->inline_page_bytes_outside : x.inline_page_data.size();
  if (inline_bytes != held) return bad;
  if (x.split && (!x.clusters.empty() || !x.inline_page_data.empty())) return bad;
  for (std::uint32_t d : x.dependencies)
    if (d >= c) return bad;
  for (const Mesh& m : x.meshes)
    if (m.root_node && *m.root_node >= x.nodes.size()) return bad;
  // Culling runs one round per level of the hierarchy and sizes its work by
  // the depth: no hierarchy is deeper than its nodes (one level without any).
  if (x.hierarchy_depth > std::max<std::uint64_t>(x.nodes.size(), 1)) return bad;
  // Culling walks a node's children, or a leaf's clusters, as they stand.
  for (const Node& n : x.nodes)
    if (std::uint64_t{n.first} + n.count > (n.is_leaf == 0 ? x.nodes.size() : c)) return bad;
  // Each part lies in the run of the page it names, and the runs hold every
  // part once: joining renumbers the parts' pages from the runs, and
  // streaming installs a page's run.
  std::uint64_t in_runs = 0;
  for (const PageEntry& e : x.pages) in_runs += e.part_count;
  if (in_runs != x.parts.size()) return bad;
  for (std::size_t k = 0; k < x.parts.size(); ++k) {
    const PageEntry& e = x.pages[x.parts[k].page];
    if (k < e.first_part || k - e.first_part >= e.part_count) return bad;
    // Installing a part's page marks its node a leaf of that page.
    if ((x.nodes[x.parts[k].node].is_leaf & NODE_LEAF) == 0) return bad;
  }
  // Pages are numbered coarse to fine, so that ascending order installs a
  // page's dependencies before it.
  const auto dependencies = paged::page_dependencies(x);
  for (std::size_t p = 0; p < dependencies.size(); ++p)
    if (!dependencies[p].empty() && dependencies[p].back() >= p) return bad;
  return {};
}

Expected<void, SceneError> check_skins(const SceneIndex& x) {
  const auto bad = unexpected(err(SceneErrorKind::BadSkin));
  for (std::uint32_t s : x.skins)
    if (s >= x.skeletons.size()) return bad;
  if (x.instance_skins.size() > x.instances.size()) return bad;
  for (std::uint32_t s : x.instance_skins)
    if (s != NO_SKIN && s >= x.skins.size()) return bad;
  const auto c = static_cast<std::int64_t>(std::min<std::uint64_t>(x.cluster_count(), INT64_MAX));
  for (const Mesh& m : x.meshes) {
    if (!m.skin_offset) continue;
    std::int64_t off = *m.skin_offset;
    if (off < -c || off > static_cast<std::int64_t>(x.bone_lists.size())) return bad;
  }
  return {};
}

Expected<void, SceneError> check_clips(const SceneIndex& x) {
  const auto bad = unexpected(err(SceneErrorKind::BadSkin));
  for (const Clip& clip : x.clips) {
    if (clip.skeleton >= x.skeletons.size() || clip.frames < 1) return bad;
    if (clip.tracks.size() != x.skeletons[clip.skeleton].joints.size()) return bad;
    for (const ClipTrack& t : clip.tracks) {
      if (t.rotation_key_count != 1 && t.rotation_key_count != clip.frames) return bad;
      if (t.translation_key_count != 1 && t.translation_key_count != clip.frames) return bad;
      if (std::uint64_t{t.first_rotation_key} + t.rotation_key_count > clip.rotation_keys.size()) return bad;
      if (std::uint64_t{t.first_translation_key} + t.translation_key_count > clip.translation_keys.size())
        return bad;
    }
  }
  return {};
}

}  // namespace

BoundedInflate inflate_bounded(std::span<const std::uint8_t> block, std::size_t limit) {
  BoundedInflate out;
  out.bytes.resize(limit);
  std::size_t actual = 0;
  auto r = libdeflate_deflate_decompress(decompressor(), block.data(), block.size(), out.bytes.data(), limit,
                                         &actual);
  if (r == LIBDEFLATE_SUCCESS) {
    out.bytes.resize(actual);
    out.ok = true;
  } else {
    out.bytes.clear();
    out.too_long = r == LIBDEFLATE_INSUFFICIENT_SPACE;
  }
  return out;
}

Expected<Bytes, SceneError> inflate(std::span<const std::uint8_t> block, std::size_t limit) {
  BoundedInflate inflated = inflate_growing(block, limit);
  if (!inflated.ok) return unexpected(err(SceneErrorKind::Damaged));
  return std::move(inflated.bytes);
}

Expected<Header, SceneError> read_header(std::span<const std::uint8_t> head, std::uint64_t file_length) {
  if (head.size() < 8 || std::memcmp(head.data(), MAGIC, 8) != 0) return unexpected(err(SceneErrorKind::BadMagic));
  if (head.size() < HEADER_SIZE) return unexpected(err(SceneErrorKind::Truncated));
  Header h;
  std::memcpy(&h.version, head.data() + 8, 4);
  std::memcpy(&h.index_offset, head.data() + 16, 8);
  std::memcpy(&h.index_length, head.data() + 24, 8);
  if (h.version != SCENE_FILE_VERSION) return unexpected(SceneError::unsupported_version(h.version));
  std::uint64_t end = 0;
  if (!detail::add_u64(h.index_offset, h.index_length, end) || end > file_length)
    return unexpected(err(SceneErrorKind::Truncated));
  return h;
}

std::optional<std::span<const std::uint8_t>> HeldSceneBytes::read(std::uint64_t offset, std::uint64_t count) {
  if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

Expected<SceneIndex, SceneError> read_index(SceneBytes& file) {
  auto index = open_index(file);
  if (!index) return index;
  if (index->split) return unexpected(err(SceneErrorKind::SplitForBrowsers));
  return index;
}

Expected<SceneIndex, SceneError> read_index(std::span<const std::uint8_t> file) {
  HeldSceneBytes held(file);
  return read_index(held);
}

std::uint64_t named_end(const SceneIndex& x) {
  using detail::saturating_add;
  std::uint64_t end = x.data_start;
  auto reach = [&](std::uint64_t offset, std::uint64_t length) {
    end = std::max(end, saturating_add(saturating_add(x.data_start, offset), length));
  };
  for (std::size_t p = x.inline_page_count; p < x.pages.size(); ++p) reach(x.pages[p].block_offset, x.pages[p].block_length);
  // The large levels the whole open reads: layer by layer, L a layer.
  const std::uint32_t l = x.large_level_count();
  for (std::uint64_t t = 0; t < x.texture_layers.size(); ++t) {
    for (std::uint32_t k = 0; k < l; ++k) {
      const std::uint64_t entry = t * l + k;
      if (entry >= x.large_level_offsets.size()) break;
      const std::uint32_t s = x.texture_edge >> k;
      reach(x.large_level_offsets[static_cast<std::size_t>(entry)],
            saturating_add(colour_level_size(s, x.block_compressed),
                           detail::saturating_mul(normal_level_size(s, x.block_compressed), 2)));
    }
  }
  if (x.collision)
    for (const collision::BlockRange& r : collision::block_ranges(*x.collision)) reach(r.offset, r.length);
  return end;
}

Expected<SceneIndex, SceneError> parse_index(std::span<const std::uint8_t> bytes, std::uint64_t data_start) {
  const auto truncated = unexpected(err(SceneErrorKind::Truncated));
  Reader r(bytes);
  SceneIndex x;
  x.data_start = data_start;

  if (!r.table(x.clusters) || !r.table(x.nodes) || !r.table(x.parts) || !r.table(x.dependencies) ||
      !r.table(x.pages))
    return truncated;
  if (!r.value(x.inline_page_count) || !r.blob(x.inline_page_data)) return truncated;

  std::vector<SceneMesh> meshes;
  std::vector<SceneInstance> instances;
  if (!r.table(meshes) || !r.table(instances) || !r.table(x.materials) || !r.table(x.lights)) return truncated;
  x.meshes.reserve(meshes.size());
  for (const SceneMesh& m : meshes) {
    Mesh d;
    if (m.root_node != -1) d.root_node = static_cast<std::uint32_t>(m.root_node);
    d.quant_origin = m.quant_origin;
    d.quant_step = m.quant_step;
    d.uv_origin = m.uv_origin;
    d.uv_step = m.uv_step;
    x.meshes.push_back(d);
  }
  x.instances.reserve(instances.size());
  for (const SceneInstance& i : instances) {
    if (i.mesh >= x.meshes.size() || i.material >= x.materials.size())
      return unexpected(err(SceneErrorKind::BadInstanceReference));
    x.instances.push_back({i.transform, i.mesh, i.material});
  }

  // The scene block.
  if (r.left() < 52) return truncated;
  std::uint32_t has_view = 0, flag = 0, layer_count = 0;
  StartingView view;
  r.value(has_view);
  r.value(view.position);
  r.value(view.yaw);
  r.value(view.pitch);
  r.value(x.hierarchy_depth);
  r.value(x.source_triangles);
  r.value(x.unique_triangles);
  r.value(x.texture_edge);
  r.value(flag);
  if (flag > 1) return unexpected(err(SceneErrorKind::BadTextures));
  x.block_compressed = flag == 1;
  if (!r.value(layer_count)) return truncated;
  if (has_view) x.starting_view = view;

  for (std::uint32_t t = 0; t < layer_count; ++t) {
    std::uint32_t n = 0;
    if (!r.value(n)) return truncated;
    // Every level takes at least three 8-byte blob lengths.
    if (std::uint64_t{n} * 24 > r.left()) return truncated;
    TextureLevels layer;
    for (auto* maps : {&layer.colour, &layer.normal, &layer.data}) {
      maps->resize(n);
      for (auto& level : *maps)
        if (!r.blob(level)) return truncated;
    }
    if (auto ok = check_layer(x, layer); !ok) return unexpected(ok.error());
    x.texture_layers.push_back(std::move(layer));
  }
  if (!r.table(x.large_level_offsets)) return truncated;
  // Every large level has its offset: the texture edge, from which the
  // renderer sizes its texture arrays, is then borne out by the file.
  if (x.large_level_offsets.size() < std::uint64_t{x.texture_layers.size()} * x.large_level_count())
    return unexpected(err(SceneErrorKind::BadTextures));

  std::optional<SkinSection> skin;
  while (!r.at_end()) {
    std::uint32_t tag = 0;
    std::span<const std::uint8_t> s;
    if (!r.value(tag) || !r.blob(s)) return truncated;
    std::optional<SceneError> failed;
    if (tag == section_tag(TAG_SEA))
      failed = take(decode_sea(s), x.sea);
    else if (tag == section_tag(TAG_POND))
      failed = take(decode_ponds(s), x.ponds);
    else if (tag == section_tag(TAG_CARD))
      failed = take(decode_cards(s), x.cards);
    else if (tag == section_tag(TAG_SRCE))
      failed = take(decode_entities(s, x.instances.size()), x.entities);
    else if (tag == section_tag(TAG_GAME))
      failed = take(decode_gameplay(s), x.gameplay_files);
    else if (tag == section_tag(TAG_COLL))
      failed = take(collision::decode_section(s), x.collision);
    else if (tag == section_tag(TAG_SKIN))
      failed = take(decode_skin(s), skin);
    else if (tag == section_tag(TAG_CLIP))
      failed = take(decode_clips(s), x.clips);
    else if (tag == section_tag(TAG_EXTP))
      failed = take(decode_split(s), x.split);
    else if (tag == section_tag(TAG_GLOW))
      failed = take(decode_glow(s), x.glow);
    if (failed) return unexpected(*failed);
  }

  for (const Material& m : x.materials)
    if (m.glow_number() != 0 && m.glow_number() - 1 >= x.glow.maps.size())
      return unexpected(err(SceneErrorKind::BadGlow));
  if (skin) {
    if (skin->skin_offsets.size() != x.meshes.size()) return unexpected(err(SceneErrorKind::BadSkin));
    for (std::size_t i = 0; i < x.meshes.size(); ++i)
      if (skin->skin_offsets[i] != NO_SKIN_OFFSET) x.meshes[i].skin_offset = skin->skin_offsets[i];
    x.bone_lists = std::move(skin->bone_lists);
    x.skeletons = std::move(skin->skeletons);
    x.skins = std::move(skin->skins);
    x.instance_skins = std::move(skin->instance_skins);
  }
  if (x.collision)
    if (auto ok = collision::check_index(*x.collision, x.instances.size(), data_start); !ok)
      return unexpected(ok.error());
  if (auto ok = check_pages(x); !ok) return unexpected(ok.error());
  if (auto ok = check_skins(x); !ok) return unexpected(ok.error());
  if (auto ok = check_clips(x); !ok) return unexpected(ok.error());
  return x;
}

Expected<SceneFile, SceneError> read_scene(std::span<const std::uint8_t> file) {
  HeldSceneBytes held(file);
  return read_scene(held);
}

Expected<SceneFile, SceneError> read_scene(SceneBytes& file) {
  const auto truncated = unexpected(err(SceneErrorKind::Truncated));
  auto index = read_index(file);
  if (!index) return unexpected(index.error());
  const std::uint64_t data_start = index->data_start;

  SceneFile out;
  out.index = std::move(*index);
  const SceneIndex& x = out.index;

  out.pages.reserve(x.pages.size() - x.inline_page_count);
  for (std::uint32_t p = x.inline_page_count; p < x.pages.size(); ++p) {
    const PageEntry& e = x.pages[p];
    std::span<const std::uint8_t> block;
    if (!block_in_file(file, data_start, e.block_offset, e.block_length, block)) return truncated;
    auto page = read_entry(x, p, block);
    if (!page) return unexpected(page.error());
    out.pages.push_back(std::move(*page));
  }

  const std::uint32_t l = x.large_level_count();
  out.texture_levels.resize(x.texture_layers.size());
  for (std::size_t t = 0; t < x.texture_layers.size(); ++t) {
    for (std::uint32_t k = 0; k < l; ++k) {
      const std::uint64_t entry = std::uint64_t{t} * l + k;
      if (entry >= x.large_level_offsets.size()) return unexpected(err(SceneErrorKind::BadTextures));
      const std::uint32_t s = x.texture_edge >> k;
      const std::uint64_t colour = colour_level_size(s, x.block_compressed);
      const std::uint64_t normal = normal_level_size(s, x.block_compressed);
      std::span<const std::uint8_t> block;
      const std::uint64_t total = detail::saturating_add(colour, detail::saturating_mul(normal, 2));
      if (!block_in_file(file, data_start, x.large_level_offsets[entry], total, block)) return truncated;
      auto& levels = out.texture_levels[t];
      levels.colour.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(colour));
      auto rest = block.subspan(static_cast<std::size_t>(colour));
      levels.normal.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(normal));
      levels.data.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(normal), rest.end());
    }
  }

  if (x.collision) {
    const auto ranges = collision::block_ranges(*x.collision);
    const auto sizes = collision::expected_sizes(*x.collision);
    std::vector<Bytes> blocks;
    blocks.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::span<const std::uint8_t> block;
      if (!block_in_file(file, data_start, ranges[i].offset, ranges[i].length, block)) return truncated;
      auto inflated_block = collision::inflate_block(block, sizes[i]);
      if (!inflated_block) return unexpected(inflated_block.error());
      blocks.push_back(std::move(*inflated_block));
    }
    auto shapes = collision::decode_shapes(*x.collision, blocks);
    if (!shapes) return unexpected(shapes.error());
    out.collision_shapes = std::move(*shapes);
  }
  return out;
}

namespace {

// Turns n vertices of byte planes at `in` into PackedVertex records at
// `out` (which must not overlap `in`). Channel by channel: each running
// value is one short add chain, and the planes are read front to back.
void decode_vertices(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (std::size_t k = 0; k < 6; ++k) {
    const std::uint8_t* lo = in + 2 * k * n;
    const std::uint8_t* hi = lo + n;
    std::uint8_t* dst = out + 2 * k;
    std::uint16_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto code = static_cast<std::uint16_t>(lo[i] | hi[i] << 8);
      value = static_cast<std::uint16_t>(value + ((code >> 1) ^ (0u - (code & 1u))));
      std::memcpy(dst + 12 * i, &value, 2);
    }
  }
}

}  // namespace

Expected<Bytes, SceneError> read_entry(const SceneIndex& index, std::uint32_t page,
                                       std::span<const std::uint8_t> block) {
  if (page >= index.pages.size()) return unexpected(err(SceneErrorKind::BadPages));
  const PageEntry& e = index.pages[page];
  const std::uint64_t size = e.decoded_size();
  if (size > PAGE_SLOT_BYTES) return unexpected(err(SceneErrorKind::BadPages));
  // One byte more than expected is enough to tell a block that is too long.
  auto inflated = inflate_bounded(block, static_cast<std::size_t>(size) + 1);
  if (inflated.too_long) return unexpected(err(SceneErrorKind::BadPages));
  if (!inflated.ok) {
    return unexpected(SceneError::damaged(
        DamagedPart{fmt::format("page {}", page), detail::saturating_add(index.data_start, e.block_offset), block.size()}));
  }
  if (inflated.bytes.size() != size) return unexpected(err(SceneErrorKind::BadPages));
  // Decode in place: the planes are read from a copy of the vertex block.
  const std::size_t vertex_bytes = std::size_t{e.vertex_count} * 12;
  thread_local Bytes planes;
  planes.assign(inflated.bytes.begin(), inflated.bytes.begin() + static_cast<std::ptrdiff_t>(vertex_bytes));
  decode_vertices(planes.data(), inflated.bytes.data(), e.vertex_count);
  return std::move(inflated.bytes);
}

Bytes decode_page_vertices(std::span<const std::uint8_t> bytes, const PageEntry& entry) {
  const std::size_t n = entry.vertex_count;
  // An empty block has no data to point at: memcpy must not see its null.
  if (bytes.empty() || bytes.size() < n * 12) return Bytes(bytes.begin(), bytes.end());
  Bytes out(bytes.size());
  std::memcpy(out.data() + n * 12, bytes.data() + n * 12, bytes.size() - n * 12);
  decode_vertices(bytes.data(), out.data(), n);
  return out;
}

Bytes encode_page_vertices(std::span<const std::uint8_t> decoded, const PageEntry& entry) {
  Bytes out(decoded.begin(), decoded.end());
  const std::size_t n = entry.vertex_count;
  if (decoded.size() < n * 12) return out;
  for (std::size_t k = 0; k < 6; ++k) {
    std::uint16_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto value = static_cast<std::uint16_t>(decoded[12 * i + 2 * k] | decoded[12 * i + 2 * k + 1] << 8);
      const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(value - previous));
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint16_t>(delta) << 1) ^ (delta < 0 ? 0xFFFF : 0));
      out[2 * k * n + i] = static_cast<std::uint8_t>(code);
      out[(2 * k + 1) * n + i] = static_cast<std::uint8_t>(code >> 8);
      previous = value;
    }
  }
  return out;
}

}  // namespace file

}  // namespace tarnwick::asset
