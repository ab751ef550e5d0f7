// Which absent pages to load. A plain first version: wanted pages by request
// word, within the loads in flight and each band's room; no replacement.

#include <algorithm>

#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render::streaming {

namespace {

// The `wanted` heap's order: highest score first, then lower page first.
bool wanted_below(const std::pair<std::uint32_t, std::uint32_t>& a, const std::pair<std::uint32_t, std::uint32_t>& b) {
  return a.first < b.first || (a.first == b.first && a.second > b.second);
}

constexpr std::uint32_t KEEP_WORD = 1;       // seen, keeps an installed page in use
constexpr std::uint32_t LOWEST_LOAD_WORD = 2;  // the least word that asks for a load

}  // namespace

std::vector<std::uint32_t> Residency::plan_with_requests(std::uint32_t tick, std::span<const std::uint32_t> words,
                                                         std::span<const std::span<const std::uint32_t>>,
                                                         std::uint32_t budget) {
  wanted.clear();
  const std::size_t n = std::min(words.size(), pages.size());
  for (std::size_t p = 0; p < n; ++p) {
    const auto page = static_cast<std::uint32_t>(p);
    if (words[p] >= KEEP_WORD && pages[p].state == PageState::Installed) last_use[p] = tick;
    if (words[p] >= LOWEST_LOAD_WORD && pages[p].state == PageState::Absent) wanted.emplace_back(words[p], page);
  }
  std::make_heap(wanted.begin(), wanted.end(), wanted_below);
  last_plan_tick = tick;
  return plan_loads(budget);
}

std::vector<std::uint32_t> Residency::plan_loads(std::uint32_t budget) {
  std::vector<std::uint32_t> out;
  std::uint32_t ready = 0;
  for (std::uint32_t page : arrived_pages) {
    bool installed_below = true;
    for (std::uint32_t d : dependencies_of(page)) installed_below = installed_below && pages[d].state == PageState::Installed;
    if (installed_below) ++ready;
  }
  if (ready >= budget) return out;

  std::vector<std::uint32_t> busy(loading.begin(), loading.end());
  for (std::uint32_t page : arrived_pages) ++busy[band[page]];
  std::vector<std::uint32_t> room(free_slots.size(), 0);
  for (std::size_t b = 0; b < room.size(); ++b) {
    const auto free = static_cast<std::uint32_t>(free_slots[b].size());
    room[b] = free > busy[b] ? free - busy[b] : 0;
  }

  const std::uint32_t allowed = budget > loads_in_flight ? budget - loads_in_flight : 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> later;
  while (out.size() < allowed && !wanted.empty()) {
    std::pop_heap(wanted.begin(), wanted.end(), wanted_below);
    const auto entry = wanted.back();
    wanted.pop_back();
    const std::uint32_t page = entry.second;
    if (pages[page].state != PageState::Absent) continue;
    bool below_present = true;
    for (std::uint32_t d : dependencies_of(page)) below_present = below_present && pages[d].state != PageState::Absent;
    const std::uint32_t b = band[page];
    if (!below_present || room[b] == 0) {
      later.push_back(entry);  // asked for again by a later planning
      continue;
    }
    --room[b];
    pages[page].state = PageState::Loading;
    ++loading[b];
    ++loads_in_flight;
    out.push_back(page);
  }
  for (const auto& entry : later) {
    wanted.push_back(entry);
    std::push_heap(wanted.begin(), wanted.end(), wanted_below);
  }
  return out;
}

}  // namespace tarnwick::render::streaming
