#pragma once
// What a loader sends back for one request: its key and the bytes (a page's
// inflated block, or a texture level's stored bytes), none when the load
// failed, and then why. Every request gets exactly one result, in any order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/render/streaming/load_request.h"

namespace tarnwick::render::streaming {

struct LoadResult {
  LoadResult() = default;
  LoadResult(std::uint32_t key, std::optional<std::vector<std::uint8_t>> bytes, std::string error = {})
      : key(key), bytes(std::move(bytes)), error(std::move(error)) {}

  std::uint32_t key = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string error;  // why there are no bytes
};

constexpr bool is_texture_key(std::uint32_t key) { return (key & TEXTURE_KEY) != 0; }
constexpr std::uint32_t key_texture(std::uint32_t key) { return (key >> 8) & 0x7FFFFFu; }
constexpr std::uint32_t key_level(std::uint32_t key) { return key & 0xFFu; }

}  // namespace tarnwick::render::streaming
