// Which absent pages to load and, when the pool is short of room, which
// installed pages are expected to make room. The evictions themselves happen
// in the install step.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>

#include "tarnwick/render/streaming/lists.h"
#include "tarnwick/render/streaming/residency.h"
#include "tarnwick/render/vg/culling.h"

namespace tarnwick::render::streaming {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
using residency::KEPT_REQUEST_TICKS;

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > U32_MAX - b ? U32_MAX : a + b; }
std::uint32_t doubled(std::uint32_t score) { return score > U32_MAX / 2 ? U32_MAX : 2 * score; }

// The `wanted` heap's order: highest score first, then lower page first.
bool wanted_below(const std::pair<std::uint32_t, std::uint32_t>& a, const std::pair<std::uint32_t, std::uint32_t>& b) {
  return a.first < b.first || (a.first == b.first && a.second > b.second);
}

// Of the bands with any room, the one with the most, the last of equals.
std::optional<std::uint32_t> roomiest(std::span<const std::uint32_t> room) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t b = 0; b < room.size(); ++b)
    if (room[b] > 0 && (!best || room[b] >= room[*best])) best = b;
  return best;
}

}  // namespace

Residency::BandRoom Residency::band_room() const {
  const auto bands = band_count();
  std::vector<std::uint32_t> busy(loading.begin(), loading.end());
  for (std::uint32_t page : arrived_pages) ++busy[band[page]];
  BandRoom room;
  room.now.reserve(bands);
  room.with_victims.reserve(bands);
  for (std::uint32_t b = 0; b < bands; ++b) {
    room.now.push_back(residency::band_headroom(free_slots, busy[b], b, b + 1).front());
    const std::uint64_t with = std::uint64_t{free_slots[b].size()} + planned_victims[b];
    room.with_victims.push_back(with > busy[b] ? static_cast<std::uint32_t>(std::min<std::uint64_t>(with - busy[b], U32_MAX)) : 0);
  }
  return room;
}

std::vector<std::uint32_t> Residency::plan_with_requests(std::uint32_t tick, std::span<const std::uint32_t> request_words,
                                                         std::span<const std::span<const std::uint32_t>> kept_bits,
                                                         std::uint32_t budget) {
  const std::uint32_t n = page_count();
  const std::uint32_t bands = band_count();

  // Words and kept bytes per page; what lies past the page count is ignored.
  std::vector<std::uint32_t> words(n, 0);
  std::copy_n(request_words.begin(), std::min<std::size_t>(request_words.size(), n), words.begin());
  std::vector<std::uint8_t> kept(n, 0);
  for (std::size_t v = 0; v < kept_bits.size(); ++v) {
    const auto bit = static_cast<std::uint8_t>(1u << (v % 8));
    const std::size_t pages = std::min<std::size_t>(n, kept_bits[v].size() * 32);
    for (std::size_t p = 0; p < pages; ++p)
      if ((kept_bits[v][p / 32] >> (p % 32)) & 1u) kept[p] |= bit;
  }

  if (view_clocks.size() < kept_bits.size()) view_clocks.resize(kept_bits.size());
  if (view_requested.size() < view_clocks.size() * n) view_requested.resize(view_clocks.size() * n, 0);

  // A kept view's clock runs while it is drawn, stands while it is not (up
  // to KEPT_REQUEST_TICKS), so its requests age only with its own use.
  const std::uint32_t elapsed = saturating_sub(tick, last_plan_tick);
  last_plan_tick = tick;
  bool any_advanced = false;
  for (std::size_t v = 0; v < view_clocks.size(); ++v) {
    ViewClock& view = view_clocks[v];
    const bool drawn = v < kept_bits.size() &&
                       std::any_of(kept_bits[v].begin(), kept_bits[v].end(), [](std::uint32_t w) { return w != 0; });
    if (drawn) view.last_active = tick;
    if (drawn || saturating_sub(tick, view.last_active) > KEPT_REQUEST_TICKS) {
      view.clock = saturating_add(view.clock, elapsed);
      any_advanced = true;
    }
  }
  if (any_advanced) kept_clock = saturating_add(kept_clock, elapsed);

  // Finest first: a page has received every dependant's word and kept bits
  // before its own turn.
  const std::uint32_t window = tick / residency::SCORE_WINDOW_TICKS;
  for (std::uint32_t p = n; p-- > 0;) {
    const std::uint32_t word = words[p];
    const std::uint8_t kept_byte = kept[p];
    if (word == 0 && kept_byte == 0) continue;
    last_use[p] = std::max(last_use[p], tick);
    if (word != 0) {
      ScorePair& score = request_score[p];
      if (request_window[p] == window) {
        score.current = std::max(score.current, word);
      } else {
        score.previous = request_window[p] + 1 == window ? score.current : 0;
        score.current = word;
        request_window[p] = window;
      }
    }
    if (kept_byte != 0) {
      if (word >= kept_score[p].score || kept_clock - kept_score[p].stamp > residency::KEPT_SCORE_TICKS)
        kept_score[p] = {word, kept_clock};
      for (std::size_t v = 0; v < view_clocks.size(); ++v)
        if ((kept_byte >> (v % 8)) & 1u) view_requested[v * n + p] = saturating_add(view_clocks[v].clock, 1);
      if (pages[p].state != PageState::Installed) {
        const std::uint32_t since = kept_request_tick[p];
        if (since == 0 || saturating_sub(tick, since - 1) > KEPT_REQUEST_TICKS) {
          kept_request_views[p] = kept_byte;
        } else {
          kept_request_views[p] |= kept_byte;
        }
        kept_request_tick[p] = saturating_add(tick, 1);
      }
    }
    for (std::uint32_t d : dependencies_of(p)) {
      words[d] = std::max(words[d], word);
      kept[d] |= kept_byte;
    }
  }

  // Arrived pages nobody asked for in a while are dropped; their bytes go
  // with the next update.
  for (std::uint32_t p : residency::idle_pages(*this, tick)) {
    arrived_pages.erase(p);
    pages[p].state = PageState::Absent;
    band[p] = home_band[p];
  }

  std::vector<std::uint32_t> wanted_pages;
  std::vector<std::uint32_t> demand;  // in-flight words, then wanted words
  for (std::uint32_t p = 0; p < n; ++p) {
    const PageState state = pages[p].state;
    if (state == PageState::Absent && damaged[p] == 0 && words[p] >= vg::culling::REQUEST_LOWEST_LOAD)
      wanted_pages.push_back(p);
    if (state == PageState::Loading || state == PageState::Arrived) demand.push_back(words[p]);
  }
  for (std::uint32_t p : wanted_pages) demand.push_back(words[p]);

  generation = generation == U32_MAX ? 1 : generation + 1;

  // Keep pass, finest first: a page is needed while in use, recently kept,
  // or needed by an installed dependant. The rest are the victims each band
  // can expect.
  std::vector<std::uint32_t> spare(bands, 0);
  const auto from_pinned = installed.lower_bound(pinned);
  for (auto it = installed.rbegin(); it != std::make_reverse_iterator(from_pinned); ++it) {
    const std::uint32_t p = *it;
    bool needed = !is_idle(p, tick) || is_recently_kept(p);
    for (std::uint32_t q : dependents_of(p)) {
      if (needed) break;
      needed = pages[q].state == PageState::Installed && keep_scratch[q] != 0;
    }
    keep_scratch[p] = needed ? 1 : 0;
    if (!needed) ++spare[band[p]];
  }
  for (auto it = from_pinned; it != installed.end(); ++it) keep_scratch[*it] = 0;
  planned_victims = std::move(spare);

  // Room check: when the loads under way and the wanted pages exceed the
  // free slots and expected victims, the strongest requests that do not fit
  // may displace pages used at most half as much.
  std::uint64_t capacity = std::accumulate(planned_victims.begin(), planned_victims.end(), std::uint64_t{0});
  for (const auto& stack : free_slots) capacity += stack.size();
  if (capacity < demand.size()) {
    const auto fit_end = demand.begin() + static_cast<std::ptrdiff_t>(capacity);
    std::nth_element(demand.begin(), fit_end, demand.end(), std::greater<>());
    std::sort(fit_end, demand.end(), std::greater<>());
    const std::span<const std::uint32_t> unfit(fit_end, demand.end());
    if (unfit.front() > vg::culling::REQUEST_LOWEST_LOAD) {
      auto candidates = residency::collect_candidates(*this, tick, unfit.front());
      std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
      });
      if (candidates.size() > unfit.size()) candidates.resize(unfit.size());
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        const auto [score, page] = candidates[k];
        if (unfit[k] <= vg::culling::REQUEST_LOWEST_LOAD || unfit[k] < doubled(score)) break;
        replace_mark[page] = generation;
        ++planned_victims[band[page]];
      }
    }
  }

  victim_lists_tick.reset();

  const BandRoom room = band_room();
  const std::uint64_t roomy =
      std::accumulate(room.with_victims.begin(), room.with_victims.end(), std::uint64_t{0});
  short_of_room = wanted_pages.size() > roomy ? static_cast<std::uint32_t>(wanted_pages.size() - roomy) : 0;

  wanted = residency::scored_pages(std::move(wanted_pages), words);
  std::make_heap(wanted.begin(), wanted.end(), wanted_below);
  return plan_loads(budget);
}

std::vector<std::uint32_t> Residency::plan_loads(std::uint32_t budget) {
  BandRoom room = band_room();

  // Arrived pages whose dependencies are all at least on their way and not
  // held up themselves will install without further loads.
  std::vector<std::uint32_t> blocked;  // ascending, as visited
  std::uint32_t ready = 0;
  for (std::uint32_t p : arrived_pages) {
    bool held = false;
    for (std::uint32_t d : dependencies_of(p)) {
      held = pages[d].state == PageState::Absent ||
             (pages[d].state == PageState::Arrived && std::binary_search(blocked.begin(), blocked.end(), d));
      if (held) break;
    }
    if (held) {
      blocked.push_back(p);
    } else {
      ++ready;
    }
  }
  std::vector<std::uint32_t> out;
  if (ready >= budget) return out;

  const std::uint64_t roomy =
      std::accumulate(room.with_victims.begin(), room.with_victims.end(), std::uint64_t{0});
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(saturating_sub(budget, loads_in_flight), roomy));
  const std::uint32_t bands = band_count();
  while (out.size() < limit && !wanted.empty()) {
    std::pop_heap(wanted.begin(), wanted.end(), wanted_below);
    const std::uint32_t p = wanted.back().second;
    wanted.pop_back();
    if (pages[p].state != PageState::Absent || damaged[p] != 0) continue;
    const std::uint32_t home = home_band[p];
    std::uint32_t chosen = home;
    if (room.now[home] == 0) {
      if (const auto most = roomiest(room.now)) {
        chosen = *most;
      } else if (room.with_victims[home] == 0 && bands > 1) {
        chosen = roomiest(room.with_victims).value_or(home);
      }
    }
    if (room.with_victims[chosen] == 0) continue;
    --room.with_victims[chosen];
    if (room.now[chosen] > 0) --room.now[chosen];
    band[p] = static_cast<std::uint8_t>(chosen);
    pages[p].state = PageState::Loading;
    ++loading[chosen];
    out.push_back(p);
  }
  loads_in_flight += static_cast<std::uint32_t>(out.size());
  return out;
}

}  // namespace tarnwick::render::streaming
