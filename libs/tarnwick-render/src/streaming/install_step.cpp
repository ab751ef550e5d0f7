// The frame's install step: arrived pages into free slots or the slots of
// the victims they evict, reported in the order things happened.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render::streaming {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// A page installed for a kept view counts as used this long, so that it is
// not taken again before the view has drawn it.
constexpr std::uint32_t PROTECTION_TICKS = 240;
using residency::KEPT_REQUEST_TICKS;
// Evictions from other bands made for one page before its band is stuck.
constexpr std::uint32_t MAX_CASCADE = 16;

}  // namespace

std::optional<std::uint32_t> Residency::next_victim(std::uint32_t b, std::uint32_t tick) {
  if (b >= band_count()) fatal("band {} of {}", b, band_count());
  if (victim_lists_tick != tick) {
    for (auto& list : victim_lists) list.clear();
    for (auto it = installed.lower_bound(pinned); it != installed.end(); ++it)
      if (is_victim(*it, tick)) victim_lists[band[*it]].push_back(*it);
    // Sorted so that the next victim is last: marked pages before unmarked
    // ones, marked by falling score, unmarked by falling last use, then
    // lower pages first.
    const auto marked = [&](std::uint32_t p) { return replace_mark[p] == generation; };
    for (auto& list : victim_lists) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (key, page)
      keyed.reserve(list.size());
      for (std::uint32_t p : list)
        keyed.emplace_back(marked(p) ? residency::page_score(*this, p, tick) : last_use[p], p);
      std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b2) {
        const bool ma = marked(a.second), mb = marked(b2.second);
        if (ma != mb) return ma;
        if (a.first != b2.first) return a.first > b2.first;
        return a.second < b2.second;
      });
      for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
    }
    victim_lists_tick = tick;
  }
  auto& list = victim_lists[b];
  while (!list.empty()) {
    const std::uint32_t p = list.back();
    list.pop_back();
    if (is_victim(p, tick)) return p;
  }
  return std::nullopt;
}

std::vector<ResidencyEvent> Residency::install_arrived(std::uint32_t tick, std::uint32_t budget) {
  std::vector<ResidencyEvent> events;
  const std::vector<std::uint32_t> snapshot(arrived_pages.begin(), arrived_pages.end());
  const std::uint32_t protect_until = tick > U32_MAX - PROTECTION_TICKS ? U32_MAX : tick + PROTECTION_TICKS;
  std::vector<bool> stuck(band_count(), false);
  std::uint32_t installs = 0;

  for (const std::uint32_t p : snapshot) {
    if (installs >= budget) break;
    const std::uint32_t u = band[p];
    if (stuck[u]) continue;
    const auto deps = dependencies_of(p);
    if (std::any_of(deps.begin(), deps.end(), [&](std::uint32_t d) { return pages[d].state != PageState::Installed; }))
      continue;

    std::optional<std::uint32_t> slot, own_victim;
    const auto evict_for = [&](std::uint32_t b, std::uint32_t v) {
      if (pages[v].state != PageState::Installed) fatal("victims are installed");
      const std::uint32_t freed = pages[v].slot;
      evict(v);
      if (planned_victims[b] > 0) --planned_victims[b];
      return freed;
    };
    const auto from_own_band = [&] {
      const auto v = next_victim(u, tick);
      if (!v) return false;
      slot = evict_for(u, *v);
      own_victim = v;
      return true;
    };
    // While the page looks for room it counts as its dependencies' installed
    // dependant: one of them, idle since the page was asked for, must not be
    // the victim that makes room for it.
    for (std::uint32_t d : deps) ++resident_dependents[d];
    if (!free_slots[u].empty()) {
      slot = free_slots[u].back();
      free_slots[u].pop_back();
    } else if (!from_own_band()) {
      // A victim elsewhere may leave a dependency of this band without
      // installed dependants, which then becomes this band's victim.
      for (std::uint32_t cascades = 0; !slot && cascades < MAX_CASCADE; ++cascades) {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> other;  // (band, page)
        for (std::uint32_t b = 0; b < band_count() && !other; ++b)
          if (b != u)
            if (const auto w = next_victim(b, tick)) other = {b, *w};
        if (!other) break;
        free_slots[other->first].push_back(evict_for(other->first, other->second));
        cascade_evicted.push_back(other->second);
        from_own_band();
      }
    }

    for (std::uint32_t d : deps) --resident_dependents[d];

    for (std::uint32_t w : cascade_evicted) events.push_back({ResidencyEvent::Kind::Evicted, w, 0});
    cascade_evicted.clear();
    if (!slot) {
      stuck[u] = true;
      continue;
    }
    if (own_victim) events.push_back({ResidencyEvent::Kind::Evicted, *own_victim, 0});
    arrived_pages.erase(p);
    install(p, *slot);

    const std::uint32_t asked = kept_request_tick[p];
    kept_request_tick[p] = 0;
    if (asked != 0 && (tick > asked - 1 ? tick - (asked - 1) : 0) <= KEPT_REQUEST_TICKS) {
      kept_views_installed |= kept_request_views[p];
      last_use[p] = std::max(last_use[p], protect_until);
    }
    events.push_back({ResidencyEvent::Kind::Installed, p, *slot});
    ++installs;
  }
  return events;
}

}  // namespace tarnwick::render::streaming
