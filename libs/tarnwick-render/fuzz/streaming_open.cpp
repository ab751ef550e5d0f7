// Opens streaming's residency over arbitrary inflated index bytes (the host
// half of opening; the GPU half only makes buffers): an index that parses
// either opens or gives an error, never stops the program; one that opens
// installs its pinned pages, and every install keeps each page after its
// dependencies and inside the pool.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/streaming/mod.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = asset::file::parse_index(std::span<const std::uint8_t>(data, size), 4096);
  if (!index) return 0;
  const auto pages = static_cast<std::uint32_t>(index->pages.size());
  const std::vector<std::uint8_t> homes(pages, 0);
  const std::uint32_t capacity[] = {pages};
  auto opened = render::streaming::Streaming::open_residency(*index, homes, capacity);
  if (!opened) return 0;
  auto& residency = *opened;
  for (std::uint32_t p = 0; p < index->inline_page_count; ++p) {
    const std::uint32_t slot = residency.assign_slot(p);
    if (slot >= pages) std::abort();
  }
  // The rest arrive at once, finest first, and install in dependency order.
  for (std::uint32_t p = pages; p-- > index->inline_page_count;) {
    residency.pages[p].state = render::streaming::PageState::Loading;
    ++residency.loads_in_flight;
    ++residency.loading[0];
    if (!residency.arrived(p)) std::abort();
  }
  const auto events = residency.install_arrived(1, pages);
  if (events.size() != pages - index->inline_page_count) std::abort();
  for (const auto& e : events)
    for (std::uint32_t d : residency.dependencies_of(e.page))
      if (d >= e.page) std::abort();
  return 0;
}
