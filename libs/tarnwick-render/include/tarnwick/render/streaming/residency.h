#pragma once
// Bookkeeping of the geometry page pool: each page's state and slot, its
// band, which pages it depends on and which installed pages depend on it,
// and the usage records that planning reads. Main thread only.
//
// Pages are numbered coarse to fine: every dependency of a page has a
// smaller number, so ascending order is an install order. Pages below
// `pinned` are never victims. An installed page is never evicted while an
// installed page depends on it (`resident_dependents`).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"

namespace tarnwick::render::streaming {

enum class PageState : std::uint32_t { Absent = 0, Loading = 1, Arrived = 2, Installed = 3 };

struct PageSlot {
  PageState state = PageState::Absent;
  std::uint32_t slot = 0;  // meaningful while Installed
};

struct ScorePair {
  std::uint32_t current = 0;
  std::uint32_t previous = 0;
};

struct KeptScore {
  std::uint32_t score = 0;
  std::uint32_t stamp = 0;
};

struct ViewClock {
  std::uint32_t clock = 0;
  std::uint32_t last_active = 0;
};

// One action of a frame's install step, carried out in list order.
struct ResidencyEvent {
  enum class Kind : std::uint8_t { Evicted, Installed };
  Kind kind = Kind::Installed;
  std::uint32_t page = 0;
  std::uint32_t slot = 0;  // Installed only
  friend bool operator==(const ResidencyEvent&, const ResidencyEvent&) = default;
};

// A kept view's request ages out after this many ticks of its own clock.
inline constexpr std::uint32_t RECENTLY_KEPT_TICKS = 240;

class Residency {
 public:
  // Checks the scene's page graph and the pool against each other: the
  // pinned pages fit their bands ("the pool must hold the pinned pages") and
  // every dependency is a smaller page ("dependencies point coarser").
  static Expected<Residency, std::string> create(std::span<const std::vector<std::uint32_t>> dependencies,
                                                 std::uint32_t pinned, std::span<const std::uint8_t> home_bands,
                                                 std::span<const std::uint32_t> band_capacities);

  // While the scene opens, in ascending page order: a slot of the page's
  // band, the page then Installed. Its dependencies must be installed.
  std::uint32_t assign_slot(std::uint32_t page);
  void install(std::uint32_t page, std::uint32_t slot);
  // The installed page becomes Absent; its slot is the caller's to reuse.
  void evict(std::uint32_t page);
  // Loading -> Arrived; false (nothing changed) for any other state.
  bool arrived(std::uint32_t page);
  // Loading -> Absent; nothing for any other state.
  void cancel(std::uint32_t page);
  // The page's bytes can't be had: a load under way is cancelled and the
  // page is never planned again.
  void damage(std::uint32_t page);
  bool is_victim(std::uint32_t page, std::uint32_t tick) const;
  bool is_idle(std::uint32_t page, std::uint32_t tick) const;
  bool is_recently_kept(std::uint32_t page) const;
  std::vector<std::uint32_t> installed_per_band() const;
  // This frame's actions, in the order they happened: arrived pages whose
  // dependencies are installed, ascending, at most `budget` of them, each
  // into a free slot of its band or the slot of a victim it evicts. A band
  // without either first takes victims from the other bands (their slots
  // return to their own bands), at most 16 for one page; after that the band
  // is stuck for the rest of the step and its pages wait.
  std::vector<ResidencyEvent> install_arrived(std::uint32_t tick, std::uint32_t budget);
  // The band's next page that may be evicted now: unmarked pages first,
  // least recently used first, then marked ones, lowest score first. The
  // lists are built once per tick.
  std::optional<std::uint32_t> next_victim(std::uint32_t band, std::uint32_t tick);

  // The pages to load now, each then Loading in its chosen band and counted
  // in flight. With request words (one per page; a shorter list leaves the
  // rest at 0, a longer one is cut) and the kept views' page bits, planning
  // first updates the pages' use and scores, drops stale arrivals, counts
  // the installed pages no longer needed as the victims each band can
  // expect, and marks weakly used pages for replacement when strong
  // requests do not fit. Both then take wanted pages from the heap,
  // strongest first (equal words: lower page first), at most `budget` less
  // the loads in flight and within the room each band has counting planned
  // victims; none while `budget` arrived pages wait ready to install.
  std::vector<std::uint32_t> plan_with_requests(std::uint32_t tick, std::span<const std::uint32_t> words,
                                                std::span<const std::span<const std::uint32_t>> kept_bits,
                                                std::uint32_t budget);
  std::vector<std::uint32_t> plan_loads(std::uint32_t budget);

  // Per band: the free slots not already claimed by loads and arrivals, and
  // the same counting the victims planning expects to free (both at least 0).
  struct BandRoom {
    std::vector<std::uint32_t> now;
    std::vector<std::uint32_t> with_victims;
  };
  BandRoom band_room() const;

  std::uint32_t page_count() const { return static_cast<std::uint32_t>(pages.size()); }
  std::uint32_t band_count() const { return static_cast<std::uint32_t>(free_slots.size()); }
  std::span<const std::uint32_t> dependencies_of(std::uint32_t page) const;
  std::span<const std::uint32_t> dependents_of(std::uint32_t page) const;
  // The band a global slot number lies in and its number within the band.
  std::pair<std::uint32_t, std::uint32_t> band_of_slot(std::uint32_t slot) const;

  // ---- the data model; planning and the install step work on it directly ----
  std::vector<std::uint64_t> dependency_offsets;
  std::vector<std::uint32_t> dependencies;
  std::vector<std::uint64_t> dependent_offsets;
  std::vector<std::uint32_t> dependents;
  std::vector<PageSlot> pages;
  std::vector<std::uint8_t> damaged;  // 1 for a page never to be loaded
  std::vector<std::uint32_t> resident_dependents;
  std::vector<std::uint8_t> home_band;
  std::vector<std::uint8_t> band;
  std::vector<std::uint32_t> band_capacity;
  std::vector<std::uint32_t> band_base;
  std::vector<std::vector<std::uint32_t>> free_slots;
  std::vector<std::uint32_t> loading;
  std::uint32_t loads_in_flight = 0;
  std::set<std::uint32_t> installed;
  std::set<std::uint32_t> arrived_pages;  // the set `arrived`
  std::uint32_t pinned = 0;
  std::uint32_t idle_ticks = 0;
  std::vector<std::uint32_t> last_use;
  std::vector<ScorePair> request_score;
  std::vector<std::uint32_t> request_window;
  std::vector<KeptScore> kept_score;
  std::vector<std::uint32_t> kept_request_tick;
  std::vector<std::uint8_t> kept_request_views;
  std::vector<ViewClock> view_clocks;
  std::vector<std::uint32_t> view_requested;  // view-major, view x N + page
  std::uint32_t kept_clock = 0;
  std::uint32_t last_plan_tick = 0;
  std::uint32_t generation = 1;
  std::vector<std::uint32_t> replace_mark;
  std::vector<std::uint8_t> keep_scratch;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;  // max-heap of (score, page)
  std::vector<std::uint32_t> planned_victims;
  std::vector<std::vector<std::uint32_t>> victim_lists;
  std::optional<std::uint32_t> victim_lists_tick;
  std::vector<std::uint32_t> cascade_evicted;
  std::uint32_t short_of_room = 0;
  std::uint8_t kept_views_installed = 0;

 private:
  Residency() = default;
  bool is_state(std::uint32_t page, PageState state) const;
};

}  // namespace tarnwick::render::streaming

namespace tarnwick::render::residency {

// Request scores are kept per window of this many ticks.
inline constexpr std::uint32_t SCORE_WINDOW_TICKS = 120;
// A kept view's peak request counts for this many ticks of the kept clock.
inline constexpr std::uint32_t KEPT_SCORE_TICKS = 3600;
// A kept view's request for a page not yet installed is credited to the view
// for this many ticks; a view not drawn for as long stops holding its clock.
inline constexpr std::uint32_t KEPT_REQUEST_TICKS = 3600;

// A page's score at `tick`: its request score of this window and the one
// before (the stronger), of the window before alone once a window has
// passed, else 0; raised to its kept peak while that is recent.
std::uint32_t page_score(const streaming::Residency& residency, std::uint32_t page, std::uint32_t tick);

// A walk over the installed pages from `pinned` up, ascending.
struct DisplaceableWalk {
  const streaming::Residency* residency = nullptr;
  std::set<std::uint32_t>::const_iterator at;
  std::uint32_t tick = 0;
  std::uint32_t wanted = 0;  // the priority of the page that wants room
};

DisplaceableWalk displaceable_walk(const streaming::Residency& residency, std::uint32_t tick, std::uint32_t wanted);

// The walk's next page that the wanted page may displace, with its score:
// one without installed dependents, not idle past `idle_ticks` unless
// recently kept, whose score (at least 1) doubled is at most the wanted
// priority (doubling saturates at the u32 maximum). None once the walk is
// through.
std::optional<std::pair<std::uint32_t, std::uint32_t>> next_displaceable_page(DisplaceableWalk& walk);

// An arrived page is stale once unused for more than this many ticks.
inline constexpr std::uint32_t STALE_ARRIVAL_TICKS = 120;

// A walk over the arrived pages, ascending.
struct IdleWalk {
  const streaming::Residency* residency = nullptr;
  std::set<std::uint32_t>::const_iterator at;
  std::uint32_t tick = 0;
};

IdleWalk idle_walk(const streaming::Residency& residency, std::uint32_t tick);

// The walk's next arrived page unused for more than STALE_ARRIVAL_TICKS that
// no kept view asked for recently; none once the walk is through.
std::optional<std::uint32_t> next_idle_page(IdleWalk& walk);

}  // namespace tarnwick::render::residency
