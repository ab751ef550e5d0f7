/*
 * Drives the page residency bookkeeping by hand. The tests build small dependency graphs with
 * make, write page states, counters and clocks straight into the public fields, then call one step
 * and compare the fields, returned events or fatal text. Together they follow a page from Loading
 * through Arrived to Installed and back to Absent. Because the fields are set directly, a test
 * that marks a page Loading must also raise the counters for it, as arriving and cancelling count
 * them down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_gpu_testing.h"
#include "residency_testing.h"
#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render::streaming {
namespace {

using render::testing::fatal_message;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Lists;
using testing::make;

TEST(StreamingResidency, BadGraphsAndPoolsAreErrorsWithTheirText) {
  struct Case {
    Lists deps;
    std::uint32_t pinned;
    std::vector<std::uint8_t> homes;
    std::vector<std::uint32_t> capacities;
    std::string error;
  };
  // The first three break the rule that a page depends only on lower-numbered pages. In the last
  // three some pinned page has no slot to go to: page 1 has its home in a band of capacity 0,
  // three pages are pinned out of two, and page 0 names band 3 where only band 0 exists.
  const std::vector<Case> cases = {
      {{{}, {1}}, 0, {0, 0}, {2}, "dependencies point coarser"},      // itself
      {{{1}, {}}, 0, {0, 0}, {2}, "dependencies point coarser"},      // a finer page
      {{{}, {0}, {0, 5}}, 0, {0, 0, 0}, {3}, "dependencies point coarser"},  // past the table
      {{{}, {}}, 2, {0, 1}, {2, 0}, "the pool must hold the pinned pages"},  // empty band
      {{{}, {}}, 3, {0, 0}, {4}, "the pool must hold the pinned pages"},     // more pinned than pages
      {{{}, {}}, 1, {3, 0}, {4}, "the pool must hold the pinned pages"},     // no such band
  };
  for (const Case& c : cases) {
    const auto r = Residency::create(c.deps, c.pinned, c.homes, c.capacities);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(StreamingResidency, DependentsMirrorDependenciesInAscendingOrder) {
  const Residency r = make({{}, {0}, {0}, {1, 2}, {0, 3}}, 1, {0, 0, 0, 0, 0}, {5});
  EXPECT_THAT(r.dependencies_of(3), ElementsAre(1, 2));
  EXPECT_THAT(r.dependents_of(0), ElementsAre(1, 2, 4));
  EXPECT_THAT(r.dependents_of(3), ElementsAre(4));
  EXPECT_THAT(r.dependents_of(4), IsEmpty());
  // The offsets run over all pages' lists, so the last one is the total: 0 + 1 + 1 + 2 + 2 = 6.
  EXPECT_EQ(r.dependency_offsets.back(), 6u);
  EXPECT_EQ(r.idle_ticks, 30u);
  EXPECT_EQ(r.generation, 1u);
}

TEST(StreamingResidency, SlotsComeLowestFirstFromTheirBand) {
  // Slots are numbered through the bands in turn: capacities 4 and 2 give band 0 slots 0 to 3 and
  // band 1 slots 4 and 5. Pages 0 and 2 live in band 1, so they take 4 and 5 while pages 1 and 3
  // take 0 and 1.
  Residency r = make({{}, {}, {}, {}}, 0, {1, 0, 1, 0}, {4, 2});
  EXPECT_EQ(r.assign_slot(0), 4u);
  EXPECT_EQ(r.assign_slot(1), 0u);
  EXPECT_EQ(r.assign_slot(2), 5u);
  EXPECT_EQ(r.assign_slot(3), 1u);
  EXPECT_THAT(r.installed_per_band(), ElementsAre(2, 2));
  EXPECT_EQ(r.band_of_slot(5), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(r.band_of_slot(3), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  EXPECT_EQ(fatal_message([&] { r.band_of_slot(6); }), "slot 6 lies beyond every band");
  EXPECT_EQ(r.idle_ticks, 10u);
}

TEST(StreamingResidency, OpenTimeInstallsNeedTheirDependenciesAndRoom) {
  Residency r = make({{}, {0}}, 0, {0, 0}, {1});
  EXPECT_EQ(fatal_message([&] { r.assign_slot(1); }), "dependencies install first");
  EXPECT_EQ(r.assign_slot(0), 0u);
  EXPECT_EQ(fatal_message([&] { r.assign_slot(1); }), "a free slot");
  // The refused install must leave no trace: page 1 is not counted as a dependent of page 0, which
  // would otherwise never become a leaf again.
  EXPECT_EQ(r.resident_dependents[0], 0u);
}

TEST(StreamingResidency, ArrivalsAndCancelsMoveOnlyLoadingPages) {
  Residency r = make({{}, {}, {}}, 0, {0, 0, 0}, {3});
  for (std::uint32_t p : {0u, 1u}) {
    r.pages[p].state = PageState::Loading;
    ++r.loads_in_flight;
    ++r.loading[0];
  }
  EXPECT_FALSE(r.arrived(2));  // absent: a result after a cancel
  EXPECT_TRUE(r.arrived(0));
  EXPECT_FALSE(r.arrived(0));  // a second result
  EXPECT_EQ(r.pages[0].state, PageState::Arrived);
  EXPECT_THAT(r.arrived_pages, ElementsAre(0));
  r.cancel(0);  // arrived: left alone
  EXPECT_EQ(r.pages[0].state, PageState::Arrived);
  r.band[1] = 0;
  r.cancel(1);
  EXPECT_EQ(r.pages[1].state, PageState::Absent);
  // Two loads were started; one ended by arriving and one by the cancel. The cancel of the already
  // arrived page 0 must not count down a second time.
  EXPECT_EQ(r.loads_in_flight, 0u);
  EXPECT_EQ(r.loading[0], 0u);
  // An arrived page taken at open time leaves the arrived set.
  EXPECT_EQ(r.assign_slot(0), 0u);
  EXPECT_THAT(r.arrived_pages, IsEmpty());
  r.cancel(0);  // installed: nothing changes
  EXPECT_EQ(r.pages[0].state, PageState::Installed);
}

TEST(StreamingResidency, EvictionQueuesUnpinnedDependenciesLeftWithoutDependents) {
  // 0 pinned; 1 depends on 0; 2 and 3 depend on 1.
  Residency r = make({{}, {0}, {1}, {1}}, 1, {0, 0, 0, 0}, {4});
  // Ascending order matters, since a page can take a slot only after its dependencies have.
  for (std::uint32_t p = 0; p < 4; ++p) r.assign_slot(p);
  EXPECT_EQ(r.resident_dependents[1], 2u);
  r.evict(2);
  // Page 3 still depends on page 1, whose count has only gone from 2 to 1.
  EXPECT_THAT(r.victim_lists[0], IsEmpty());
  r.evict(3);
  EXPECT_THAT(r.victim_lists[0], ElementsAre(1));
  r.evict(1);  // its only dependency is pinned
  // The entry left by evicting page 3 is still there although page 1 is now absent, so being
  // listed does not prove that a page is installed.
  EXPECT_THAT(r.victim_lists[0], ElementsAre(1));
  EXPECT_EQ(r.pages[1].state, PageState::Absent);
  EXPECT_THAT(r.installed, ElementsAre(0));
  EXPECT_THAT(r.free_slots[0], IsEmpty());  // slots are the caller's to return
}

TEST(StreamingResidency, VictimsAreIdleUnkeptLeavesOrMarkedForReplacement) {
  Residency r = make({{}, {0}}, 0, {0, 0}, {2});
  r.assign_slot(0);
  r.assign_slot(1);
  r.last_use = {0, 100};
  EXPECT_FALSE(r.is_victim(0, 1000));  // an installed page depends on it
  // The idle time must be exceeded, not just reached: 130 - 100 = 30 fails, 131 - 100 = 31 passes.
  EXPECT_FALSE(r.is_victim(1, 130));   // 30 ticks is not idle yet
  EXPECT_TRUE(r.is_victim(1, 131));
  EXPECT_FALSE(r.is_victim(1, 5));  // a use in the future saturates to not idle
  r.last_use[1] = 200;
  EXPECT_FALSE(r.is_victim(1, 150));
  // A mark counts only while it equals the current generation, and then it overrides recent use.
  r.replace_mark[1] = r.generation;
  EXPECT_TRUE(r.is_victim(1, 150));
}

TEST(StreamingResidency, KeptRequestsAgeWithTheViewsOwnClock) {
  Residency r = make({{}, {}}, 0, {0, 0}, {2});
  r.assign_slot(0);
  r.assign_slot(1);
  r.view_clocks = {{0, 0}, {0, 0}};
  // One row per view, one entry per page, so view 1's page 1 sits at 1 * 2 + 1 = 3. Entries hold
  // the clock plus one, which leaves 0 free for never asked.
  r.view_requested.assign(2 * 2, 0);
  r.view_requested[1 * 2 + 1] = 101;  // view 1 asked for page 1 at its clock 100
  r.last_use = {0, 0};
  struct Case {
    std::uint32_t clock;
    bool kept;
  };
  // A request is kept for up to 240 of the view's ticks: 340 - 100 = 240 holds, 341 - 100 = 241
  // does not. At tick 100000 the page is long idle, so only the kept request can protect it.
  for (const Case c : {Case{100, true}, Case{340, true}, Case{341, false}}) {
    r.view_clocks[1].clock = c.clock;
    EXPECT_EQ(r.is_recently_kept(1), c.kept) << c.clock;
    EXPECT_EQ(r.is_victim(1, 100000), !c.kept) << c.clock;
  }
  // View 0's clock still stands at 0, so an entry of 0 must not be read as a request made just
  // now.
  EXPECT_FALSE(r.is_recently_kept(0));
}

TEST(StreamingResidency, InstallStepTakesArrivedPagesAfterTheirDependencies) {
  // Three slots for four pages, so the last page of the chain 0, 1, 2 finds the pool full once
  // page 3 has gone in.
  Residency r = make({{}, {0}, {1}, {}}, 0, {0, 0, 0, 0}, {3});
  for (std::uint32_t p : {0u, 1u, 2u, 3u}) r.pages[p].state = PageState::Loading;
  r.loads_in_flight = 4;
  r.loading[0] = 4;
  for (std::uint32_t p : {2u, 1u, 3u}) EXPECT_TRUE(r.arrived(p));
  // 1 and 2 wait for 0; 3 has no dependency.
  EXPECT_THAT(r.install_arrived(7, 32), ElementsAre(ResidencyEvent{ResidencyEvent::Kind::Installed, 3, 0}));
  EXPECT_EQ(r.last_use[3], 0u);  // only a kept view's page counts as used on install
  EXPECT_TRUE(r.arrived(0));
  // 0 then 1 then 2 in one frame; the budget stops at two.
  EXPECT_THAT(r.install_arrived(8, 2), ElementsAre(ResidencyEvent{ResidencyEvent::Kind::Installed, 0, 1},
                                                   ResidencyEvent{ResidencyEvent::Kind::Installed, 1, 2}));
  // Nothing is idle enough at tick 9 to be evicted, so page 2 stays arrived and waits for a later
  // step.
  EXPECT_THAT(r.install_arrived(9, 2), IsEmpty());  // no free slot for 2
  EXPECT_THAT(r.arrived_pages, ElementsAre(2));
}

}  // namespace
}  // namespace tarnwick::render::streaming
