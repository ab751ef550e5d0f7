// Opens whole a scene file built around arbitrary index bytes: the input's
// first four bytes give the inflated index's length, the index follows and
// the rest is the data after it. The index is wrapped in stored deflate
// blocks, so the fuzzer reaches the blocks (pages, texture levels,
// collision) directly.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tarnwick/asset/file.h"

using namespace tarnwick::asset;

namespace {

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Raw deflate of `bytes` as stored (uncompressed) blocks.
Bytes stored_deflate(std::span<const std::uint8_t> bytes) {
  Bytes out;
  do {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 65535);
    out.push_back(n == bytes.size() ? 1 : 0);  // final flag, block type 0
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  } while (!bytes.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t index_length = 0;
  std::memcpy(&index_length, data, 4);
  std::span<const std::uint8_t> rest(data + 4, size - 4);
  if (index_length > rest.size()) return 0;
  const Bytes index = stored_deflate(rest.first(index_length));
  Bytes file(file::MAGIC, file::MAGIC + 8);
  put_u64(file, SCENE_FILE_VERSION);  // version, then the reserved word
  put_u64(file, file::HEADER_SIZE);
  put_u64(file, index.size());
  file.insert(file.end(), index.begin(), index.end());
  file.insert(file.end(), rest.begin() + index_length, rest.end());
  auto whole = file::read_scene(file);
  auto by_index = file::read_index(file);
  if (whole && !by_index) __builtin_trap();
  return 0;
}
