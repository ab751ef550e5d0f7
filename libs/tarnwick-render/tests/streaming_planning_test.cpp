#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "residency_testing.h"
#include "streaming_testing.h"
#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Lists;
using testing::make;

using Event = ResidencyEvent;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The page was planned, loaded, and its bytes came.
void arrive(Residency& r, std::uint32_t page) {
  r.pages[page].state = PageState::Loading;
  ++r.loads_in_flight;
  ++r.loading[r.band[page]];
  ASSERT_TRUE(r.arrived(page));
}

Event installed(std::uint32_t page, std::uint32_t slot) { return {Event::Kind::Installed, page, slot}; }
Event evicted(std::uint32_t page) { return {Event::Kind::Evicted, page, 0}; }

// ------------------------------------------------------------ planning

TEST(ResidencyPlanning, WordsMarkUseAndPassToDependenciesButOnlyAboveKeepLoad) {
  // 0 pinned; 1 depends on 0, 2 on 1; 3 alone.
  struct Case {
    std::string name;
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> loads;
    std::array<std::uint32_t, 4> last_use;
  };
  const std::vector<Case> cases = {
      {"kept but never loaded", {0, 0, 1}, {}, {50, 50, 50, 0}},
      {"a wanted page makes its dependency as wanted; lower page first", {0, 0, 2}, {1, 2}, {50, 50, 50, 0}},
      {"the stronger word goes first", {0, 2, 0, 7}, {3, 1}, {50, 50, 0, 50}},
      {"words past the pages are ignored", {0, 0, 0, 5, 9, 9}, {3}, {0, 0, 0, 50}},
      {"a short list leaves the rest unasked", {0, 3}, {1}, {50, 50, 0, 0}},
  };
  for (const Case& c : cases) {
    Residency r = make({{}, {0}, {1}, {}}, 1, {0, 0, 0, 0}, {4});
    r.assign_slot(0);
    EXPECT_EQ(r.plan_with_requests(50, c.words, {}, 256), c.loads) << c.name;
    EXPECT_THAT(r.last_use, ElementsAreArray(c.last_use)) << c.name;
    for (std::uint32_t p : c.loads) EXPECT_EQ(r.pages[p].state, PageState::Loading) << c.name;
    EXPECT_EQ(r.loads_in_flight, c.loads.size()) << c.name;
    EXPECT_EQ(r.generation, 2u) << c.name;
  }
}

TEST(ResidencyPlanning, OnlyStrongWordsDisplaceAPageUsedAtMostHalfAsMuch) {
  // Page 0 pinned, page 1 installed and in use with `score`; page 2 wanted
  // at `word` finds the pool full.
  struct Case {
    std::uint32_t score, word;
    bool marked;
  };
  const std::vector<Case> cases = {
      {3, 6, true},  {3, 5, false},  {0, 2, false},  // a score of 0 counts as 1, but 2 never displaces
      {0, 3, true},  {1u << 31, U32_MAX, true}, {1u << 31, U32_MAX - 1, false},
  };
  const std::uint32_t tick = 1000;
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.score) + " by " + std::to_string(c.word);
    Residency r = make({{}, {}, {}}, 1, {0, 0, 0}, {2});
    r.assign_slot(0);
    r.assign_slot(1);
    r.last_use[1] = tick;
    r.request_window[1] = tick / 120;
    r.request_score[1] = {c.score, 0};
    const std::vector<std::uint32_t> words = {0, 0, c.word};
    const auto loads = r.plan_with_requests(tick, words, {}, 256);
    EXPECT_EQ(r.replace_mark[1] == r.generation, c.marked) << name;
    EXPECT_EQ(r.replace_mark[0], 0u) << name;  // pinned
    EXPECT_THAT(r.planned_victims, ElementsAre(c.marked ? 1 : 0)) << name;
    EXPECT_EQ(r.short_of_room, c.marked ? 0u : 1u) << name;
    if (!c.marked) {
      EXPECT_THAT(loads, IsEmpty()) << name;
      continue;
    }
    // The marked page makes room once the wanted one arrives.
    EXPECT_THAT(loads, ElementsAre(2)) << name;
    ASSERT_TRUE(r.arrived(2));
    EXPECT_THAT(r.install_arrived(tick + 1, 32), ElementsAre(evicted(1), installed(2, 1))) << name;
    EXPECT_EQ(r.replace_mark[1], 0u) << name;
    EXPECT_THAT(r.planned_victims, ElementsAre(0)) << name;
  }
}

TEST(ResidencyPlanning, MarksLapseWithTheNextGenerationUnlessRenewed) {
  Residency r = make({{}, {}, {}}, 0, {0, 0, 0}, {2});
  r.assign_slot(0);
  r.assign_slot(1);
  const std::vector<std::uint32_t> strong = {1, 1, 9};
  r.plan_with_requests(100, strong, {}, 0);  // no loads: only the marks
  EXPECT_EQ(r.generation, 2u);
  // Equal scores: the higher page is the weaker candidate, marked first.
  EXPECT_EQ(r.replace_mark[1], 2u);
  EXPECT_EQ(r.replace_mark[0], 0u);
  EXPECT_TRUE(r.is_victim(1, 100));
  const std::vector<std::uint32_t> calm = {1, 1, 0};
  r.plan_with_requests(101, calm, {}, 0);
  EXPECT_EQ(r.generation, 3u);
  EXPECT_FALSE(r.is_victim(1, 101));
  EXPECT_THAT(r.planned_victims, ElementsAre(0));
  // The generation never comes back to 0.
  r.generation = U32_MAX;
  r.plan_with_requests(102, calm, {}, 0);
  EXPECT_EQ(r.generation, 1u);
}

TEST(ResidencyPlanning, IdleInstalledPagesAreTheVictimsEachBandCanExpect) {
  // 0 pinned; 1 depends on 0; 2 and 3 on 1; 4 and 5 alone, absent. Full pool.
  struct Case {
    std::string name;
    std::vector<std::uint32_t> words;
    std::uint32_t expected_victims, short_of_room;
  };
  const std::vector<Case> cases = {
      {"nothing in use", {0, 0, 0, 0, 5, 5}, 3, 0},
      // (used at 3, which a word of 5 cannot displace)
      {"a used page keeps its dependencies", {0, 0, 3, 0, 5, 5}, 1, 1},
      {"both leaves used", {0, 0, 3, 3, 5, 5}, 0, 2},
      {"only the middle used", {0, 1, 0, 0, 5}, 2, 0},
  };
  for (const Case& c : cases) {
    Residency r = make({{}, {0}, {1}, {1}, {}, {}}, 1, {0, 0, 0, 0, 0, 0}, {4});
    for (std::uint32_t p = 0; p < 4; ++p) r.assign_slot(p);
    r.plan_with_requests(1000, c.words, {}, 0);
    EXPECT_THAT(r.planned_victims, ElementsAre(c.expected_victims)) << c.name;
    EXPECT_EQ(r.short_of_room, c.short_of_room) << c.name;
    EXPECT_THAT(r.keep_scratch, ::testing::Each(0)) << c.name;
  }
}

TEST(ResidencyPlanning, StaleArrivalsAreDroppedUnlessAKeptViewAskedRecently) {
  Residency r = make({{}, {}, {}}, 0, {0, 1, 1}, {1, 2});
  for (std::uint32_t p : {0u, 1u, 2u}) arrive(r, p);
  r.band[1] = 0;  // planned into another band
  const std::vector<std::uint32_t> bits = {0b100};
  const std::array<std::span<const std::uint32_t>, 1> kept = {bits};
  r.plan_with_requests(10, {}, kept, 0);
  // 121 ticks later: 0 and 1 were never asked for, 2 by a kept view, whose
  // clock has stood still since.
  r.plan_with_requests(131, {}, {}, 0);
  EXPECT_THAT(r.arrived_pages, ElementsAre(2));
  EXPECT_EQ(r.pages[1].state, PageState::Absent);
  EXPECT_EQ(r.band[1], 1);
  EXPECT_EQ(r.loads_in_flight, 0u);
}

TEST(ResidencyPlanning, AKeptViewsRequestsAgeWithItsOwnClock) {
  Residency r = make({{}, {}, {}}, 0, {0, 0, 0}, {3});
  struct Step {
    std::uint32_t tick;
    std::uint32_t bits;  // of kept view 0
    std::uint32_t clock;
    bool kept;
  };
  const std::vector<Step> steps = {
      {100, 0b010, 100, true},   // asked at clock 100 (the first planning counts from tick 0)
      {200, 0, 100, true},       // not drawn: the clock stands
      {3700, 0, 100, true},      // 3600 ticks without drawing: still standing
      {3701, 0, 101, true},      // then it runs again
      {3800, 0b100, 200, true},  // drawn again (another page): 200 - 101 + 1 = 100
      {3940, 0b100, 340, true},
      {3941, 0b100, 341, false},
  };
  for (const Step& s : steps) {
    const std::vector<std::uint32_t> bits = {s.bits};
    const std::array<std::span<const std::uint32_t>, 1> kept = {bits};
    r.plan_with_requests(s.tick, {}, kept, 0);
    ASSERT_EQ(r.view_clocks.size(), 1u);
    EXPECT_EQ(r.view_clocks[0].clock, s.clock) << s.tick;
    EXPECT_EQ(r.kept_clock, s.clock) << s.tick;
    EXPECT_EQ(r.is_recently_kept(1), s.kept) << s.tick;
    EXPECT_EQ(r.view_requested[1], 101u) << s.tick;
  }
}

TEST(ResidencyPlanning, LoadsGoHomeElseWhereTheMostRoomIs) {
  // Three bands; the page's home is band 0.
  struct Case {
    std::string name;
    std::array<std::uint32_t, 3> free, expected_victims;
    std::optional<std::uint32_t> band;
  };
  const std::vector<Case> cases = {
      {"home has room", {1, 5, 5}, {0, 0, 0}, 0},
      {"most room now, last of equals", {0, 2, 2}, {0, 0, 0}, 2},
      {"most room now", {0, 2, 1}, {0, 9, 9}, 1},
      {"home with its victims", {0, 0, 0}, {1, 3, 3}, 0},
      {"most room with victims, last of equals", {0, 0, 0}, {0, 3, 3}, 2},
      {"most room with victims", {0, 0, 0}, {0, 3, 1}, 1},
      {"no room anywhere", {0, 0, 0}, {0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    Residency r = make({{}}, 0, {0}, {5, 5, 5});
    for (std::uint32_t b = 0; b < 3; ++b) {
      r.free_slots[b].resize(c.free[b]);
      r.planned_victims[b] = c.expected_victims[b];
    }
    r.wanted = {{5, 0}};
    const auto loads = r.plan_loads(256);
    if (!c.band) {
      EXPECT_THAT(loads, IsEmpty()) << c.name;
      EXPECT_EQ(r.pages[0].state, PageState::Absent) << c.name;
      continue;
    }
    EXPECT_THAT(loads, ElementsAre(0)) << c.name;
    EXPECT_EQ(r.band[0], *c.band) << c.name;
    EXPECT_EQ(r.loading[*c.band], 1u) << c.name;
  }
}

TEST(ResidencyPlanning, ArrivalsWaitingOnAnAbsentDependencyAreNotReady) {
  // 1 depends on 0, 2 on 1, 3 alone; budget 2.
  struct Case {
    std::string name;
    PageState dependency;
    std::size_t loads;
  };
  const std::vector<Case> cases = {
      {"dependency absent: 1 and 2 blocked, only 3 ready", PageState::Absent, 1},
      {"dependency loading: all three ready", PageState::Loading, 0},
  };
  for (const Case& c : cases) {
    Residency r = make({{}, {0}, {1}, {}, {}}, 0, {0, 0, 0, 0, 0}, {5});
    for (std::uint32_t p : {1u, 2u, 3u}) arrive(r, p);
    if (c.dependency == PageState::Loading) {
      r.pages[0].state = PageState::Loading;
      ++r.loading[0];
      ++r.loads_in_flight;
    }
    r.wanted = {{3, 4}};
    // As many ready arrivals as the budget hold further loads back.
    EXPECT_EQ(r.plan_loads(2).size(), c.loads) << c.name;
  }
}

// ------------------------------------------------------------ install step

TEST(ResidencyInstallStep, VictimsComeUnmarkedLeastRecentlyUsedFirstThenMarkedWeakestFirst) {
  // Band 0: pinned 0 and pages 1 to 7; band 1: page 8.
  Residency r = make(Lists(9), 1, {0, 0, 0, 0, 0, 0, 0, 0, 1}, {8, 1});
  for (std::uint32_t p = 0; p < 9; ++p) r.assign_slot(p);
  const std::uint32_t tick = 1000;
  r.generation = 5;
  r.last_use = {0, 10, 5, 10, 990, 990, 990, 995, 0};
  const std::array<std::uint32_t, 3> scores = {7, 3, 3};  // pages 4, 5, 6: marked
  for (std::uint32_t i = 0; i < 3; ++i) {
    r.replace_mark[4 + i] = r.generation;
    r.request_window[4 + i] = tick / 120;
    r.request_score[4 + i] = {scores[i], 0};
  }
  r.replace_mark[7] = 4;  // an old mark on a page in use
  std::vector<std::uint32_t> order;
  while (const auto v = r.next_victim(0, tick)) {
    order.push_back(*v);
    r.evict(*v);
  }
  EXPECT_THAT(order, ElementsAre(2, 3, 1, 6, 5, 4));
  EXPECT_EQ(r.next_victim(1, tick), std::optional<std::uint32_t>(8));
  EXPECT_THAT(r.installed, ElementsAre(0, 7, 8));
}

TEST(ResidencyInstallStep, FreeSlotsFirstThenOwnVictimsWithinTheBudget) {
  struct Case {
    std::string name;
    std::uint32_t capacity, budget;
    bool busy;  // page 1 in use
    std::vector<Event> events;
  };
  // Installed: pinned 0 and page 1; arriving: 2, then 3 which depends on 2,
  // and 4. Page 2 has not been asked for in a while, so it is idle as soon as
  // it is installed, yet page 3 must not evict it.
  const std::vector<Case> cases = {
      {"room for all, lowest slot first", 5, 32, false, {installed(2, 2), installed(3, 3), installed(4, 4)}},
      {"a budget of two", 5, 2, false, {installed(2, 2), installed(3, 3)}},
      {"a budget of none", 5, 0, false, {}},
      {"one free slot, then the idle page's", 3, 32, false, {installed(2, 2), evicted(1), installed(3, 1)}},
      {"never a page's own dependency", 3, 32, true, {installed(2, 2)}},
  };
  for (const Case& c : cases) {
    Residency r = make({{}, {}, {}, {2}, {}}, 1, {0, 0, 0, 0, 0}, {c.capacity});
    r.assign_slot(0);
    r.assign_slot(1);
    if (c.busy) r.last_use[1] = 100;
    for (std::uint32_t p : {4u, 3u, 2u}) arrive(r, p);
    EXPECT_EQ(r.install_arrived(100, c.budget), c.events) << c.name;
  }
}

TEST(ResidencyInstallStep, ABandWithoutVictimsTakesThemFromOtherBandsAtMostSixteen) {
  // Band 0 holds pinned 0 and page 1; band 1 holds k pages that depend on
  // 1. Page 2 (band 0) arrives: band 0 has no free slot, and page 1 is a
  // victim only once its dependants are gone, if it is idle.
  struct Case {
    std::uint32_t dependants;
    bool idle;
    bool installs;
  };
  const std::vector<Case> cases = {{2, true, true}, {2, false, false}, {16, true, true}, {17, true, false}};
  const std::uint32_t tick = 1000;
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.dependants) + (c.idle ? " idle" : " busy");
    const std::uint32_t n = 4 + c.dependants;  // pages 0..3, then the dependants
    Lists deps(n);
    std::vector<std::uint8_t> homes(n, 0);
    for (std::uint32_t p = 4; p < n; ++p) {
      deps[p] = {1};
      homes[p] = 1;
    }
    Residency r = make(deps, 1, homes, {2, c.dependants});
    for (std::uint32_t p : {0u, 1u}) r.assign_slot(p);
    for (std::uint32_t p = 4; p < n; ++p) r.assign_slot(p);
    r.last_use.assign(n, 0);
    if (!c.idle) r.last_use[1] = tick;
    arrive(r, 2);
    arrive(r, 3);  // same band, later: skipped once the band is stuck

    std::vector<Event> want;
    const std::uint32_t cascade = std::min<std::uint32_t>(c.dependants, 16);
    for (std::uint32_t i = 0; i < cascade; ++i) want.push_back(evicted(n - 1 - i));  // higher pages first
    if (c.installs) {
      want.push_back(evicted(1));
      want.push_back(installed(2, 1));
    }
    EXPECT_EQ(r.install_arrived(tick, 32), want) << name;
    EXPECT_EQ(r.free_slots[1].size(), cascade) << name;  // their slots went back to their band
    EXPECT_EQ(r.arrived_pages.count(2), c.installs ? 0u : 1u) << name;
    EXPECT_EQ(r.arrived_pages.count(3), 1u) << name;
  }
}

TEST(ResidencyInstallStep, PagesAKeptViewAskedForAreProtectedAndReported) {
  struct Case {
    std::string name;
    std::uint32_t view;  // kept view that asks, or none
    std::uint32_t install_tick;
    std::uint8_t reported;
    std::uint32_t last_use;
  };
  const std::uint32_t none = 9;
  const std::vector<Case> cases = {
      {"kept view 1, soon after", 1, 150, 0b10, 390},
      {"kept view 0, 3600 ticks after", 0, 3700, 0b01, 3940},
      {"kept view 0, too long after", 0, 3701, 0, 100},
      {"only the main view", none, 150, 0, 100},
  };
  for (const Case& c : cases) {
    Residency r = make({{}, {}}, 0, {0, 0}, {2});
    const std::vector<std::uint32_t> words = {0, 4};
    const std::vector<std::uint32_t> asked = {0b10}, silent = {0};
    std::array<std::span<const std::uint32_t>, 2> kept = {silent, silent};
    if (c.view != none) kept[c.view] = asked;
    const std::span<const std::span<const std::uint32_t>> views(kept.data(), c.view != none ? 2 : 0);
    ASSERT_THAT(r.plan_with_requests(100, words, views, 256), ElementsAre(1))
        << c.name;
    ASSERT_TRUE(r.arrived(1));
    EXPECT_THAT(r.install_arrived(c.install_tick, 32), ElementsAre(installed(1, 0))) << c.name;
    EXPECT_EQ(r.kept_views_installed, c.reported) << c.name;
    EXPECT_EQ(r.last_use[1], c.last_use) << c.name;
    EXPECT_EQ(r.kept_request_tick[1], 0u) << c.name;
  }
}

// ------------------------------------------------------------ on the GPU

TEST(ResidencyOnGpu, APoolTooSmallEvictsWhatTheMovingViewLeftAndDrawsWhatItSees) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  // Twelve quads 0.064 wide along the diagonal, 0.08 apart; page 0 pinned.
  // The view, 0.34 wide, starts half way into a quad and sees five; the pool
  // holds the pinned page and five more.
  asset::SceneFile file = testing::quads(12, 1);
  const asset::Bytes bytes = asset::testing::write_scene(file);
  testing::StreamedView view(context, file, bytes, 6);
  Streaming& s = view.streaming();

  struct Stop {
    float origin;
    std::set<std::uint32_t> seen;
  };
  // A quarter second a frame, so that the kept view's requests age out in a
  // few frames rather than hundreds.
  const float dt = 0.25f;
  std::uint64_t evicted_before = 0;
  for (const Stop& stop : {Stop{0.062f, {0, 1, 2, 3, 4}}, Stop{0.382f, {4, 5, 6, 7, 8}}, Stop{0.622f, {7, 8, 9, 10, 11}}}) {
    const std::string at = "view at " + std::to_string(stop.origin);
    int frames = 0;
    for (; frames < 80 && view.drawn() != stop.seen; ++frames) view.frame(dt, stop.origin);
    EXPECT_EQ(view.drawn(), stop.seen) << at << " after " << frames << " frames";
    const std::set<std::uint32_t>& installed = s.residency.installed;
    EXPECT_EQ(installed.size(), stop.seen.size() + (stop.seen.contains(0) ? 0 : 1)) << at;
    EXPECT_TRUE(installed.contains(0)) << at;
    for (std::uint32_t page : stop.seen) EXPECT_TRUE(installed.contains(page)) << at << ": page " << page;
    const std::uint64_t evicted_now = s.evicted - evicted_before;
    EXPECT_EQ(s.evicted, s.stats().evicted) << at;
    for (std::uint32_t p = 1; p < 12; ++p) {
      const bool in_slot = s.slot_of_page[p] != 0xFFFFFFFFu;
      EXPECT_EQ(in_slot, installed.contains(p)) << at << ": page " << p;
    }
    EXPECT_EQ(evicted_now, stop.origin < 0.1f ? 0u : 3u) << at;
    evicted_before = s.evicted;
  }
  // Everything the first two stops saw but page 0 and what is still seen
  // has gone to make room.
  for (std::uint32_t p = 1; p < 7; ++p) EXPECT_EQ(s.residency.pages[p].state, PageState::Absent) << p;
  EXPECT_EQ(s.stats().pages_installed, 6u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::streaming
