// Decoders of the tagged sections of the index. Each yields only its own
// error variant, whatever went wrong inside it.

#include <cmath>
#include <cstring>

#include "reader.h"
#include "tarnwick/asset/file.h"

namespace tarnwick::asset {

namespace detail {

bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace detail

namespace file {

using detail::Reader;

namespace {

bool finite_all(const float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// A u32 text (length then bytes) that must be UTF-8.
bool u32_text(Reader& r, std::string& out) {
  std::uint32_t n = 0;
  std::span<const std::uint8_t> s;
  if (!r.value(n) || !r.bytes(n, s) || !detail::is_utf8(s)) return false;
  out = detail::to_string(s);
  return true;
}

// A blob text (u64 length then bytes) that must be UTF-8.
bool blob_text(Reader& r, std::string& out) {
  std::span<const std::uint8_t> s;
  if (!r.blob(s) || !detail::is_utf8(s)) return false;
  out = detail::to_string(s);
  return true;
}

bool is_pow2(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::uint32_t floor_log2(std::uint32_t v) { return 31 - static_cast<std::uint32_t>(__builtin_clz(v)); }

std::uint64_t blocks_of(std::uint32_t edge) { return (std::uint64_t{edge} + 3) / 4; }

}  // namespace

std::uint32_t section_tag(std::string_view four) {
  std::uint32_t tag = 0;
  for (std::size_t i = 0; i < 4 && i < four.size(); ++i)
    tag |= std::uint32_t{static_cast<std::uint8_t>(four[i])} << (8 * i);
  return tag;
}

Expected<Sea, SceneError> decode_sea(std::span<const std::uint8_t> section) {
  Reader r(section);
  Sea sea;
  if (!r.value(sea.level)) return unexpected(SceneError(SceneErrorKind::Truncated));
  auto rest = r.rest();
  if (!detail::is_utf8(rest)) return unexpected(SceneError(SceneErrorKind::BadSea));
  sea.description = detail::to_string(rest);
  return sea;
}

Expected<Ponds, SceneError> decode_ponds(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadStillWater);
  Reader r(section);
  std::uint32_t count = 0;
  Ponds ponds;
  if (!r.value(count) || !r.records(count, ponds.ponds)) return unexpected(bad);
  for (const Pond& p : ponds.ponds)
    if (!finite_all(&p.x0, 5)) return unexpected(bad);
  auto rest = r.rest();
  if (!detail::is_utf8(rest)) return unexpected(bad);
  ponds.description = detail::to_string(rest);
  return ponds;
}

Expected<Cards, SceneError> decode_cards(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadCards);
  Reader r(section);
  Cards cards;
  std::uint32_t image_count = 0;
  if (!r.table(cards.vertices) || !r.table(cards.cards) || !r.value(image_count)) return unexpected(bad);
  if (image_count > section.size()) return unexpected(bad);
  for (std::uint32_t i = 0; i < image_count; ++i) {
    CardImage image;
    std::uint32_t levels = 0;
    if (!r.value(image.width) || !r.value(image.height) || !r.value(levels)) return unexpected(bad);
    if (levels > 32) return unexpected(bad);
    if (image.width == 0 || image.height == 0 || image.width % 4 || image.height % 4) return unexpected(bad);
    if (levels != floor_log2(std::max(image.width, image.height)) + 1) return unexpected(bad);
    image.colour_levels.resize(levels);
    image.glow_levels.resize(levels);
    for (auto* chain : {&image.colour_levels, &image.glow_levels}) {
      for (std::uint32_t k = 0; k < levels; ++k) {
        if (!r.blob((*chain)[k])) return unexpected(bad);
        std::uint32_t w = std::max(image.width >> k, 1u);
        std::uint32_t h = std::max(image.height >> k, 1u);
        if ((*chain)[k].size() != blocks_of(w) * blocks_of(h) * 16) return unexpected(bad);
      }
    }
    cards.images.push_back(std::move(image));
  }
  for (const Card& c : cards.cards) {
    if (c.vertex_count % 3) return unexpected(bad);
    if (std::uint64_t{c.first_vertex} + c.vertex_count > cards.vertices.size()) return unexpected(bad);
    if (c.image >= cards.images.size()) return unexpected(bad);
  }
  if (!r.at_end()) return unexpected(bad);
  return cards;
}

Expected<std::vector<SceneEntity>, SceneError> decode_entities(std::span<const std::uint8_t> section,
                                                               std::uint64_t instance_count) {
  const SceneError bad(SceneErrorKind::BadSources);
  Reader r(section);
  std::uint32_t count = 0;
  if (!r.value(count)) return unexpected(bad);
  if (count > (section.size() - 4) / 76) return unexpected(bad);
  std::vector<SceneEntity> entities;
  entities.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    SceneEntity e;
    std::uint32_t name_length = 0;
    if (!r.value(e.first_instance) || !r.value(e.end_instance) || !r.value(e.values) || !r.value(name_length))
      return unexpected(bad);
    if (!finite_all(e.values.data(), e.values.size())) return unexpected(bad);
    std::span<const std::uint8_t> name;
    if (!r.bytes(name_length, name) || !detail::is_utf8(name)) return unexpected(bad);
    e.name = detail::to_string(name);
    if (e.first_instance > e.end_instance || e.end_instance > instance_count) return unexpected(bad);
    entities.push_back(std::move(e));
  }
  return entities;  // bytes after the last entity are ignored
}

Expected<std::vector<GameplayFile>, SceneError> decode_gameplay(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadGameplay);
  Reader r(section);
  std::uint32_t count = 0;
  if (!r.value(count)) return unexpected(bad);
  if (count > (section.size() - 4) / 8) return unexpected(bad);
  std::vector<GameplayFile> files;
  for (std::uint32_t i = 0; i < count; ++i) {
    GameplayFile f;
    if (!u32_text(r, f.name) || !u32_text(r, f.text)) return unexpected(bad);
    files.push_back(std::move(f));
  }
  if (!r.at_end()) return unexpected(bad);
  return files;
}

Expected<SkinSection, SceneError> decode_skin(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadSkin);
  Reader r(section);
  SkinSection skin;
  std::uint32_t skeleton_count = 0;
  if (!r.table(skin.bone_lists) || !r.table(skin.skin_offsets) || !r.value(skeleton_count)) return unexpected(bad);
  // Every skeleton takes at least its 4-byte joint count.
  if (skeleton_count > r.left() / 4) return unexpected(bad);
  for (std::uint32_t k = 0; k < skeleton_count; ++k) {
    Skeleton& s = skin.skeletons.emplace_back();
    std::uint32_t joints = 0;
    if (!r.value(joints) || joints > MAX_JOINTS) return unexpected(bad);
    s.joints.resize(joints);
    for (std::uint32_t j = 0; j < joints; ++j) {
      Joint& joint = s.joints[j];
      if (!blob_text(r, joint.name)) return unexpected(bad);
      if (!r.value(joint.parent) || !r.value(joint.translation) || !r.value(joint.rotation) ||
          !r.value(joint.matrix) || !r.value(joint.scale) || !r.value(joint.word))
        return unexpected(bad);
      if (joint.parent != -1 && (joint.parent < 0 || static_cast<std::uint32_t>(joint.parent) >= j))
        return unexpected(bad);
    }
  }
  if (!r.table(skin.skins) || !r.table(skin.instance_skins)) return unexpected(bad);
  if (!r.at_end()) return unexpected(bad);
  return skin;
}

Expected<std::vector<Clip>, SceneError> decode_clips(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadSkin);
  Reader r(section);
  std::uint32_t count = 0;
  if (!r.value(count)) return unexpected(bad);
  if (count > section.size()) return unexpected(bad);
  std::vector<Clip> clips;
  for (std::uint32_t i = 0; i < count; ++i) {
    Clip& c = clips.emplace_back();
    if (!blob_text(r, c.name)) return unexpected(bad);
    if (!r.value(c.skeleton) || !r.value(c.frames) || !r.value(c.loops)) return unexpected(bad);
    if (!r.table(c.tracks) || !r.table(c.rotation_keys) || !r.table(c.translation_keys)) return unexpected(bad);
  }
  if (!r.at_end()) return unexpected(bad);
  return clips;
}

Expected<GlowMaps, SceneError> decode_glow(std::span<const std::uint8_t> section) {
  const SceneError bad(SceneErrorKind::BadGlow);
  Reader r(section);
  GlowMaps glow;
  std::uint32_t count = 0;
  if (!r.value(glow.edge) || !r.value(count)) return unexpected(bad);
  if (count > section.size()) return unexpected(bad);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto& map = glow.maps.emplace_back();
    std::uint32_t levels = 0;
    if (!r.value(levels) || levels > 32) return unexpected(bad);
    if (!is_pow2(glow.edge) || glow.edge % 4) return unexpected(bad);
    if (levels != floor_log2(glow.edge) + 1) return unexpected(bad);
    map.resize(levels);
    for (std::uint32_t k = 0; k < levels; ++k) {
      if (!r.blob(map[k])) return unexpected(bad);
      std::uint64_t b = blocks_of(std::max(glow.edge >> k, 1u));
      if (map[k].size() != b * b * 16) return unexpected(bad);
    }
  }
  if (!r.at_end()) return unexpected(bad);
  return glow;
}

Expected<SplitMarker, SceneError> decode_split(std::span<const std::uint8_t> section) {
  if (section.size() != 16) return unexpected(SceneError(SceneErrorKind::BadPages));
  SplitMarker m;
  std::memcpy(&m.clusters_outside, section.data(), 8);
  std::memcpy(&m.inline_page_bytes_outside, section.data() + 8, 8);
  return m;
}

std::uint64_t colour_level_size(std::uint32_t edge, bool block_compressed) {
  if (block_compressed) return blocks_of(edge) * blocks_of(edge) * 16;
  return detail::saturating_mul(detail::saturating_mul(edge, edge), 4);
}

std::uint64_t normal_level_size(std::uint32_t edge, bool block_compressed) {
  if (block_compressed) return blocks_of(edge) * blocks_of(edge) * 16;
  return detail::saturating_mul(detail::saturating_mul(edge, edge), 2);
}

}  // namespace file

}  // namespace tarnwick::asset
