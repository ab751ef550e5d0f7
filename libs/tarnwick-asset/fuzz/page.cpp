// Decodes arbitrary bytes as a page: the first 8 bytes give the page's
// vertex and word counts, the rest is its deflate block.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tarnwick/asset/file.h"

using namespace tarnwick::asset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  PageEntry entry;
  std::memcpy(&entry.vertex_count, data, 4);
  std::memcpy(&entry.word_count, data + 4, 4);
  std::span<const std::uint8_t> block(data + 8, size - 8);
  SceneIndex index;
  index.pages = {entry};
  auto page = file::read_entry(index, 0, block);
  if (page && page->size() != entry.decoded_size()) __builtin_trap();
  // The vertex decoder on raw bytes, whatever their length.
  auto decoded = file::decode_page_vertices(block, entry);
  if (decoded.size() != block.size()) __builtin_trap();
  if (decoded.size() >= std::size_t{entry.vertex_count} * 12 &&
      file::encode_page_vertices(decoded, entry) != std::vector<std::uint8_t>(block.begin(), block.end()))
    __builtin_trap();
  (void)file::inflate(block, 1 << 20);
  return 0;
}
