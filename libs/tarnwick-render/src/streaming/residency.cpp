/*
 * Keeps the books for a pool of page slots split into bands: the state of each page, who depends
 * on whom, and which pages can give way. create checks its input and builds the tables. A loading
 * page either passes through arrived to assign_slot or goes there directly, and evict makes it
 * Absent again. The loading counters, the installed set and resident_dependents have to move
 * together with the state, because the scoring walks at the end rely on them.
 */
#include "tarnwick/render/streaming/residency.h"

#include <algorithm>

#include "tarnwick/base/fatal.h"
#include "tarnwick/render/streaming/lists.h"

namespace tarnwick::render::streaming {

// A home_bands of the wrong length is fatal, while the other bad inputs come back as an error
// before anything is built. The pinned pages are those with an index below pinned.
Expected<Residency, std::string> Residency::create(std::span<const std::vector<std::uint32_t>> dependency_lists,
                                                   std::uint32_t pinned, std::span<const std::uint8_t> home_bands,
                                                   std::span<const std::uint32_t> band_capacities) {
  const std::size_t n = dependency_lists.size();
  if (home_bands.size() != n) fatal("one home band per page: {} for {} pages", home_bands.size(), n);
  const std::size_t b = band_capacities.size();
  if (pinned > n) return unexpected(std::string("the pool must hold the pinned pages"));
  std::vector<std::uint32_t> pinned_per_band(b, 0);
  for (std::uint32_t p = 0; p < pinned; ++p) {
    if (home_bands[p] >= b) return unexpected(std::string("the pool must hold the pinned pages"));
    ++pinned_per_band[home_bands[p]];
  }
  // Pinned pages must fit band by band, not just in total: with capacities 4 and 2, three pinned
  // pages at home in band 1 are refused although the pool has six slots.
  for (std::size_t i = 0; i < b; ++i)
    if (band_capacities[i] < pinned_per_band[i]) return unexpected(std::string("the pool must hold the pinned pages"));
  // A smaller index for every dependency rules out cycles. One listed twice stays twice, and
  // install and evict count it twice alike.
  for (std::size_t p = 0; p < n; ++p)
    for (std::uint32_t d : dependency_lists[p])
      if (d >= p) return unexpected(std::string("dependencies point coarser"));

  Residency r;
  // Page p owns the entries from offset p up to offset p + 1, so n pages need n + 1 offsets.
  r.dependency_offsets.reserve(n + 1);
  r.dependency_offsets.push_back(0);
  for (const auto& list : dependency_lists) {
    r.dependencies.insert(r.dependencies.end(), list.begin(), list.end());
    r.dependency_offsets.push_back(r.dependencies.size());
  }
  // Dependents: counts, running offsets, then pages appended in ascending order.
  std::vector<std::uint64_t> counts(n, 0);
  for (std::uint32_t d : r.dependencies) ++counts[d];
  r.dependent_offsets.assign(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p) r.dependent_offsets[p + 1] = r.dependent_offsets[p] + counts[p];
  r.dependents.assign(r.dependencies.size(), 0);
  // Write cursors, one per page. Lists {}, {0}, {0, 1} give counts 2, 1, 0, offsets 0, 2, 3, 3 and
  // dependents 1, 2, 2.
  std::vector<std::uint64_t> fill(r.dependent_offsets.begin(), r.dependent_offsets.end() - 1);
  for (std::size_t p = 0; p < n; ++p)
    for (std::uint32_t d : dependency_lists[p]) r.dependents[fill[d]++] = static_cast<std::uint32_t>(p);

  // Bands lie end to end: capacities 4 and 2 give bases 0 and 4.
  std::uint32_t base = 0;
  r.band_capacity.assign(band_capacities.begin(), band_capacities.end());
  for (std::uint32_t c : band_capacities) {
    r.band_base.push_back(base);
    base += c;
  }
  std::uint32_t stack_base = 0;
  r.free_slots = residency::free_slot_stacks(band_capacities, stack_base);

  r.pages.assign(n, {});
  r.damaged.assign(n, 0);
  r.resident_dependents.assign(n, 0);
  r.home_band.assign(home_bands.begin(), home_bands.end());
  // The loading counters and free stacks are indexed by band, not home_band; cancel and evict set
  // it back to the home band.
  r.band = r.home_band;
  r.loading.assign(b, 0);
  r.pinned = pinned;
  r.idle_ticks = b < 2 ? 30 : 10;
  r.last_use.assign(n, 0);
  r.request_score.assign(n, {});
  r.request_window.assign(n, 0);
  r.kept_score.assign(n, {});
  r.kept_request_tick.assign(n, 0);
  r.kept_request_views.assign(n, 0);
  r.replace_mark.assign(n, 0);
  r.keep_scratch.assign(n, 0);
  r.planned_victims.assign(b, 0);
  r.victim_lists.assign(b, {});
  return r;
}

bool Residency::is_state(std::uint32_t page, PageState state) const {
  if (page >= pages.size()) fatal("page {} of {}", page, pages.size());
  return pages[page].state == state;
}

std::span<const std::uint32_t> Residency::dependencies_of(std::uint32_t page) const {
  if (page >= pages.size()) fatal("page {} of {}", page, pages.size());
  return std::span<const std::uint32_t>(dependencies)
      .subspan(dependency_offsets[page], dependency_offsets[page + 1] - dependency_offsets[page]);
}

std::span<const std::uint32_t> Residency::dependents_of(std::uint32_t page) const {
  if (page >= pages.size()) fatal("page {} of {}", page, pages.size());
  return std::span<const std::uint32_t>(dependents)
      .subspan(dependent_offsets[page], dependent_offsets[page + 1] - dependent_offsets[page]);
}

std::pair<std::uint32_t, std::uint32_t> Residency::band_of_slot(std::uint32_t slot) const {
  for (std::uint32_t b = 0; b < band_base.size(); ++b)
    if (slot - band_base[b] < band_capacity[b] && slot >= band_base[b]) return {b, slot - band_base[b]};
  fatal("slot {} lies beyond every band", slot);
}

// Dependencies are checked before a slot is popped, so a page is never installed ahead of what it
// needs.
std::uint32_t Residency::assign_slot(std::uint32_t page) {
  for (std::uint32_t d : dependencies_of(page))
    if (pages[d].state != PageState::Installed) fatal("dependencies install first");
  auto& stack = free_slots[band[page]];
  if (stack.empty()) fatal("a free slot");
  const std::uint32_t slot = stack.back();
  stack.pop_back();
  arrived_pages.erase(page);
  // A page that went through arrived has already left these counters; lowering them again would
  // count its load twice.
  if (pages[page].state == PageState::Loading) {
    --loads_in_flight;
    --loading[band[page]];
  }
  install(page, slot);
  return slot;
}

// Expects a page that is not installed yet, since a second call would raise the dependency counts
// twice while evict lowers them once. The free stacks are left to assign_slot.
void Residency::install(std::uint32_t page, std::uint32_t slot) {
  if (page >= pages.size()) fatal("page {} of {}", page, pages.size());
  pages[page] = {PageState::Installed, slot};
  installed.insert(page);
  for (std::uint32_t d : dependencies_of(page)) ++resident_dependents[d];
}

// Does not push the slot back on a free stack; its number stays in pages[page]. The band is reset
// to the home band, so the one the page occupied must be read beforehand or found with
// band_of_slot.
void Residency::evict(std::uint32_t page) {
  if (!is_state(page, PageState::Installed)) fatal("only an installed page is evicted");
  pages[page].state = PageState::Absent;
  replace_mark[page] = 0;
  band[page] = home_band[page];
  installed.erase(page);
  for (std::uint32_t d : dependencies_of(page)) {
    if (resident_dependents[d] == 0) fatal("a dependency counts its installed dependents");
    // Losing its last installed dependent makes a page a candidate for eviction itself; pinned
    // pages are not listed.
    if (--resident_dependents[d] == 0 && d >= pinned) victim_lists[band[d]].push_back(d);
  }
}

// False means the page was not loading, for instance because cancel came first, and nothing has
// changed.
bool Residency::arrived(std::uint32_t page) {
  if (page >= pages.size() || pages[page].state != PageState::Loading) return false;
  --loads_in_flight;
  --loading[band[page]];
  pages[page].state = PageState::Arrived;
  arrived_pages.insert(page);
  return true;
}

void Residency::cancel(std::uint32_t page) {
  if (page >= pages.size() || pages[page].state != PageState::Loading) return;
  --loads_in_flight;
  --loading[band[page]];
  pages[page].state = PageState::Absent;
  band[page] = home_band[page];
}

// Only a running load is undone; an arrived or installed page keeps its state and just gains the
// mark.
void Residency::damage(std::uint32_t page) {
  if (page >= pages.size()) fatal("page {} of {}", page, pages.size());
  cancel(page);
  damaged[page] = 1;
}

// The comparison is strict: with idle_ticks 10 and a last use at 100, tick 110 is not idle and 111
// is. A last use later than tick counts as no time passed.
bool Residency::is_idle(std::uint32_t page, std::uint32_t tick) const {
  const std::uint32_t since = tick > last_use[page] ? tick - last_use[page] : 0;
  return since > idle_ticks;
}

bool Residency::is_recently_kept(std::uint32_t page) const {
  const std::size_t n = pages.size();
  for (std::size_t v = 0; v < view_clocks.size(); ++v) {
    const std::size_t at = v * n + page;
    // Rows are stored view after view, so once one view falls outside the table the later ones do
    // too.
    if (at >= view_requested.size()) break;
    const std::uint32_t stamp = view_requested[at];
    // Stamp 0 means never requested. A stamp equal to the view's clock has age 1, and one a step
    // ahead has age 0.
    if (stamp != 0 && view_clocks[v].clock - stamp + 1u <= RECENTLY_KEPT_TICKS) return true;
  }
  return false;
}

// A mark counts only while it equals the current generation, so older marks lapse without being
// cleared.
bool Residency::is_victim(std::uint32_t page, std::uint32_t tick) const {
  if (!is_state(page, PageState::Installed) || resident_dependents[page] != 0) return false;
  return (is_idle(page, tick) && !is_recently_kept(page)) || replace_mark[page] == generation;
}

std::vector<std::uint32_t> Residency::installed_per_band() const {
  std::vector<std::uint32_t> out(free_slots.size(), 0);
  for (std::uint32_t p : installed) ++out[band[p]];
  return out;
}

}  // namespace tarnwick::render::streaming

namespace tarnwick::render::residency {

std::uint32_t page_score(const streaming::Residency& r, std::uint32_t page, std::uint32_t tick) {
  if (page >= r.pages.size()) fatal("page {} of {}", page, r.pages.size());
  const std::uint32_t window = tick / SCORE_WINDOW_TICKS;
  const std::uint32_t kept_in = r.request_window[page];
  const streaming::ScorePair& counts = r.request_score[page];
  std::uint32_t score = 0;
  // The counts belong to the window they were stored in. With current 5 and previous 9 stored in
  // window 7, window 7 yields 9, window 8 yields 5 and window 9 yields 0, before the kept score is
  // considered.
  if (kept_in == window) score = std::max(counts.current, counts.previous);
  else if (kept_in + 1 == window) score = counts.current;
  const streaming::KeptScore& kept = r.kept_score[page];
  if (r.kept_clock - kept.stamp <= KEPT_SCORE_TICKS) score = std::max(score, kept.score);
  return score;
}

DisplaceableWalk displaceable_walk(const streaming::Residency& residency, std::uint32_t tick, std::uint32_t wanted) {
  // Starts past the pinned pages. The walk keeps a pointer and an iterator, so the Residency must
  // outlive it.
  return DisplaceableWalk{&residency, residency.installed.lower_bound(residency.pinned), tick, wanted};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> next_displaceable_page(DisplaceableWalk& walk) {
  const streaming::Residency& r = *walk.residency;
  while (walk.at != r.installed.end()) {
    const std::uint32_t page = *walk.at++;
    if (page < r.pinned || r.resident_dependents[page] != 0) continue;
    // Idle pages are skipped because is_victim already accepts them without a contest.
    if (r.is_idle(page, walk.tick) && !r.is_recently_kept(page)) continue;
    // The floor of 1 means a page without a score still needs a wanted score of at least 2; a
    // score of 3 needs 6.
    const std::uint32_t score = std::max<std::uint32_t>(page_score(r, page, walk.tick), 1);
    // Doubling saturates: a score of 2^31 or more is displaced only by the
    // strongest request there is.
    const std::uint32_t doubled = score > UINT32_MAX / 2 ? UINT32_MAX : 2 * score;
    if (doubled <= walk.wanted) return std::pair{score, page};
  }
  return std::nullopt;
}

IdleWalk idle_walk(const streaming::Residency& residency, std::uint32_t tick) {
  return IdleWalk{&residency, residency.arrived_pages.begin(), tick};
}

// Looks at arrived pages, which hold data but no slot yet, and returns those unused for longer
// than STALE_ARRIVAL_TICKS and not recently kept.
std::optional<std::uint32_t> next_idle_page(IdleWalk& walk) {
  const streaming::Residency& r = *walk.residency;
  while (walk.at != r.arrived_pages.end()) {
    const std::uint32_t page = *walk.at++;
    const std::uint32_t since = walk.tick > r.last_use[page] ? walk.tick - r.last_use[page] : 0;
    if (since > STALE_ARRIVAL_TICKS && !r.is_recently_kept(page)) return page;
  }
  return std::nullopt;
}

}  // namespace tarnwick::render::residency
