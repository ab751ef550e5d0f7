// Opens arbitrary bytes as a scene file, whole and by its index; a scene
// that opens is then joined onto itself and its page tables walked, which
// must never stop the program.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/asset/paged.h"

using namespace tarnwick::asset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto index = file::read_index(bytes);
  auto whole = file::read_scene(bytes);
  if (whole) {
    if (!index) __builtin_trap();  // the whole open cannot succeed where the index fails
    for (std::uint32_t p = 0; p < whole->index.inline_page_count; ++p) (void)paged::page_bytes(whole->index, p);
    (void)paged::max_page_clusters(whole->index);
    (void)paged::page_dependencies(whole->index);
    SceneFile joined = *whole;
    if (auto bases = join::join(joined, *whole)) {
      (void)paged::page_dependencies(joined.index);
      for (const auto& f : whole->index.gameplay_files)
        (void)file::resolve_borrows(joined.index, f.text, f.text, *bases);
    }
  }
  return 0;
}
