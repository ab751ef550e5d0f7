#pragma once
// One load handed to the loader: a byte range of the scene's joined address
// space (the scene file, then the shared file) and the key its result comes
// back under.

#include <cstdint>
#include <optional>

namespace tarnwick::render::streaming {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Bit 31 of a key: a texture level (texture << 8 | level) rather than a page.
inline constexpr std::uint32_t TEXTURE_KEY = 0x80000000u;

constexpr std::uint32_t texture_level_key(std::uint32_t texture, std::uint32_t level) {
  return level | texture << 8 | TEXTURE_KEY;
}

struct LoadRequest {
  std::optional<ByteRange> records;  // a page's separate cluster records; never filled, loaders ignore it
  std::uint64_t file_start = 0;
  std::uint64_t file_end = 0;
  std::uint32_t key = 0;
  bool is_page = false;  // a raw deflate page block; else a texture level's stored bytes

  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

}  // namespace tarnwick::render::streaming
