// Parses arbitrary bytes as an inflated index (what the streamed open
// hands over after inflating); an index that parses is walked and joined
// onto itself, which must never stop the program.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/asset/paged.h"

using namespace tarnwick::asset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = file::parse_index(std::span<const std::uint8_t>(data, size), 4096);
  if (!index) return 0;
  for (std::uint32_t p = 0; p < index->inline_page_count; ++p) (void)paged::page_bytes(*index, p);
  (void)paged::max_page_clusters(*index);
  (void)paged::page_dependencies(*index);
  SceneIndex joined = *index;
  if (auto r = join::join_scenes(joined, *index, 1 << 20)) {
    (void)paged::page_dependencies(joined);
    (void)paged::max_page_clusters(joined);
    for (std::uint32_t p = 0; p < joined.inline_page_count; ++p) (void)paged::page_bytes(joined, p);
    for (const auto& f : index->gameplay_files) (void)file::resolve_borrows(joined, f.text, f.text, r->bases);
  }
  return 0;
}
