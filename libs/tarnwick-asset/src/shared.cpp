// The shared file's lend list and a scene's borrow list.

#include <charconv>
#include <vector>

#include "tarnwick/asset/file.h"

namespace tarnwick::asset::file {

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at s[i] and its length in bytes; a byte that starts no
// valid sequence counts as one non-space character.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() - i < n) return 0xFFFD;
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  len = n;
  return cp;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t len = 1;
    const bool space = is_unicode_space(code_point(line, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::optional<std::uint32_t> parse_number(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<SharedLine> parse_shared_line(std::string_view line) {
  auto w = words(line);
  if (w.size() < 3) return std::nullopt;
  SharedKind kind;
  if (w[0] == "mesh")
    kind = SharedKind::Mesh;
  else if (w[0] == "texture")
    kind = SharedKind::Texture;
  else
    return std::nullopt;
  auto number = parse_number(w[1]);
  if (!number) return std::nullopt;
  return SharedLine{kind, *number, std::string(w[2])};
}

SharedList parse_shared_list(std::string_view text) {
  SharedList out;
  for_each_line(text, [&](std::string_view line) {
    if (auto l = parse_shared_line(line)) out[{l->kind, l->name}] = l->number;
  });
  return out;
}

Expected<void, std::string> resolve_borrows(SceneIndex& joined, std::string_view borrows, std::string_view lends,
                                            const JoinBases& bases) {
  const SharedList lent = parse_shared_list(lends);
  bool failed = false;
  for_each_line(borrows, [&](std::string_view text) {
    if (failed) return;
    auto line = parse_shared_line(text);
    if (!line) return;
    auto it = lent.find({line->kind, line->name});
    if (it == lent.end()) {
      failed = true;
      return;
    }
    if (line->kind == SharedKind::Mesh) {
      const std::uint64_t source = std::uint64_t{it->second} + bases.mesh_base;
      if (source >= joined.meshes.size() || line->number >= joined.meshes.size()) {
        failed = true;
        return;
      }
      joined.meshes[line->number] = joined.meshes[static_cast<std::size_t>(source)];
    } else {
      const std::uint64_t layer = std::uint64_t{it->second} + bases.texture_layer_base;
      if (layer >= joined.texture_layers.size() || line->number >= joined.materials.size()) {
        failed = true;
        return;
      }
      joined.materials[line->number].texture_layer = static_cast<std::int32_t>(layer);
    }
  });
  if (failed) return unexpected(std::string(SHARED_MISMATCH));
  return {};
}

}  // namespace tarnwick::asset::file
