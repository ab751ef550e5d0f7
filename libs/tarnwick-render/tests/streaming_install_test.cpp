/*
 * Checks page streaming from host-side arithmetic up to what the GPU buffers hold. The first tests
 * need no device: they compare pure functions with tables of worked cases, and open damaged scenes
 * with an empty context. The later ones build a small scene with ladder, open a Streaming on it,
 * set load states by hand where a planner would, and follow pages from Loading to Arrived to
 * installed, and out again by eviction. GPU tests upload the scene first, then install, then read
 * records, leaf words and pool words back and compare them with expected_after, a separate
 * calculation of the same result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/streaming/mod.h"
#include "vg_testing.h"

namespace tarnwick::render::streaming {
namespace {

using asset::testing::add_instance;
using asset::testing::add_material;
using asset::testing::add_mesh;
using asset::testing::grid_mesh;
using asset::testing::page_bytes;
using render::testing::context_of;
using render::testing::fatal_message;
using render::testing::read_storage_records;
using render::testing::read_storage_words;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------ host rules

TEST(StreamingClock, FramesCountSixtyASecondWithFractionsCarried) {
  // Each entry of dts is one call, and the entry of frames at the same place is what that call
  // must return. The calls of a case share one fraction, so their order matters: at 1/120 s the
  // first call gives 0 and leaves half a frame, and the second completes it and gives 1.
  struct Case {
    std::vector<float> dts;
    std::vector<std::uint32_t> frames;
  };
  const std::vector<Case> cases = {
      {{0.0f, -1.0f}, {1, 1}},                                   // no time counts as 1/60 s
      {{1.0f, 10.0f}, {15, 15}},                                 // a long frame counts as 0.25 s
      {{1.0f / 120, 1.0f / 120, 1.0f / 120, 1.0f / 120}, {0, 1, 0, 1}},
      {{1.0f / 60, 1.0f / 60, 1.0f / 60}, {1, 1, 1}},
      {{0.05f}, {3}},
  };
  for (const Case& c : cases) {
    // Passed by reference and kept across the calls of one case; a fresh one per call would make
    // the 1/120 s case return 0 each time.
    float fraction = 0;
    std::vector<std::uint32_t> got;
    for (float dt : c.dts) got.push_back(streaming_frames(dt, fraction));
    EXPECT_EQ(got, c.frames) << c.dts[0];
    // Rounding must not push the carried part below zero, or the next call would start with a
    // debt. The three calls of 1/60 s guard the same edge from the other side: each must give a
    // whole frame despite float error.
    EXPECT_GE(fraction, 0.0f);
  }
}

TEST(StreamingClock, InstallBudgetFollowsFrameTimeOnlyWithBands) {
  struct Case {
    float dt;
    bool banded;
    std::uint32_t budget;
  };
  // Without bands the budget is 32 whatever the time. With bands 1/60 s gives 150 pages, which is
  // 9000 a second; at that rate 0.001 s would give 9 and is raised to 32, and 1 s is held at 192.
  // A time of 0 gives the same 150 as 1/60 s.
  const std::vector<Case> cases = {{1.0f / 60, false, 32}, {1.0f, false, 32},   {1.0f / 60, true, 150},
                                   {0.001f, true, 32},     {1.0f, true, 192},   {0.0f, true, 150}};
  for (const Case& c : cases) EXPECT_EQ(install_budget(c.dt, c.banded), c.budget) << c.dt << " " << c.banded;
}

TEST(StreamingTables, ChangedRecordsMergeIntoRunsAcrossSmallGaps) {
  using Runs = std::vector<std::array<std::uint32_t, 2>>;
  // A run is its first and last record, both included, and the input may be unsorted. Records 8
  // apart still share a run, at the price of writing the 7 unchanged ones between them; the next
  // line shows that 9 apart splits.
  EXPECT_EQ(record_runs({18, 10}), (Runs{{10, 18}}));
  EXPECT_EQ(record_runs({10, 19}), (Runs{{10, 10}, {19, 19}}));
  // Sorted and without the repeated 5 this is 3, 5, 12, 30, 38. The steps are 2, 7, 18 and 8, so
  // the one break falls between 12 and 30.
  EXPECT_EQ(record_runs({5, 5, 3, 30, 12, 38}), (Runs{{3, 12}, {30, 38}}));
  EXPECT_EQ(record_runs({}), Runs{});
}

// A slot takes 131072 bytes, so the budget of 67108864 buys 512. The page count limits that from
// above, and the pinned pages raise it from below even past the budget or the cap: 600 pinned
// pages get 600 slots, and 20 get 20 under a cap of 16.
TEST(StreamingBudget, SlotsFollowTheBudgetWithinPagesAndPins) {
  struct Case {
    std::uint32_t pages, pinned;
    std::uint64_t budget;
    std::optional<std::uint64_t> cap;
    std::uint32_t slots;
  };
  // In the last case the budget divided by the slot size no longer fits 32 bits, and the result
  // must still come out as the page count, 2 to the power 31.
  const std::vector<Case> cases = {
      {1000, 4, 67108864, std::nullopt, 512}, {300, 4, 67108864, std::nullopt, 300},
      {1000, 600, 67108864, std::nullopt, 600}, {1000, 4, 67108864, 16 * 131072, 16},
      {1000, 20, 67108864, 16 * 131072, 20},   {1u << 31, 0, ~0ull, std::nullopt, 1u << 31},
  };
  for (const Case& c : cases) EXPECT_EQ(scene::budget_slots(c.pages, c.pinned, c.budget, c.cap), c.slots) << c.pages;
}

TEST(StreamingStats, TextNamesPagesPoolAndBands) {
  StreamingStats s;
  s.pages_installed = 3;
  s.pages = 9;
  s.total_slots = 16;
  // 16 slots of 131072 bytes are 2097152 bytes, printed as 2 MiB.
  s.pool_bytes = 16ull * 131072;
  s.evicted = 2;
  s.short_of_room = 1;
  EXPECT_EQ(stats_text(s), "pages: 3 of 9 installed in a pool of 16 (2 MiB), 2 evicted, 1 short of room");
  s.banded = 1;
  // Each pair is slots in use, then slots in the band. The first three are named one by one and
  // the other five are summed as spare: 1+0+2+0+0 in use of 3+0+5+0+0, hence 3/8. The second line
  // of text appears once banded is set.
  s.bands = {{{1, 4}, {2, 2}, {0, 1}, {1, 3}, {0, 0}, {2, 5}, {0, 0}, {0, 0}}};
  EXPECT_EQ(stats_text(s), "pages: 3 of 9 installed in a pool of 16 (2 MiB), 2 evicted, 1 short of room\n"
                           "bands: near 1/4, middle 2/2, far 0/1, spare 3/8");
}

// ------------------------------------------------------------ scenes

// A scene refused while it opens makes no GPU object, so those tests pass an
// empty context.
const gpu::GpuContext kNoGpu{};

// One mesh of `pages` pages of `per_page` clusters; page k's clusters depend
// on the first cluster of page k - 1. The first `inline_pages` are held in
// the index (pinned).
asset::SceneFile ladder(std::uint32_t pages, std::uint32_t per_page, std::uint32_t inline_pages = 0) {
  asset::SceneFile scene;
  const auto material = add_material(scene);
  if (inline_pages > 0) {
    asset::testing::TestMesh coarse = grid_mesh(pages, per_page);
    asset::testing::TestMesh fine = coarse;
    coarse.pages.resize(inline_pages);
    fine.pages.erase(fine.pages.begin(), fine.pages.begin() + inline_pages);
    // The fine pages become a second mesh: its first page depends on nothing
    // of the first mesh, the others on the page before, renumbered.
    for (auto& page : fine.pages)
      for (auto& c : page.clusters)
        for (auto& d : c.depends_on) d -= inline_pages * per_page;
    // This has to follow the renumbering. The first fine page named a cluster of the coarse mesh,
    // so the subtraction took its entries below zero. In ladder(4, 1, 1) page 1 named cluster 0,
    // which became 0 - 1 and is dropped here, while page 2 named cluster 1 and now names cluster 0
    // of the fine mesh.
    for (auto& c : fine.pages.front().clusters) c.depends_on.clear();
    add_instance(scene, add_mesh(scene, coarse, true), material);
    add_instance(scene, add_mesh(scene, fine), material);
  } else {
    add_instance(scene, add_mesh(scene, grid_mesh(pages, per_page)), material);
  }
  return scene;
}

// Copies instead of casting the pointer, since a byte buffer need not be aligned for 32-bit reads.
// Up to three trailing bytes are dropped when the size is not a multiple of 4. Words come out in
// the byte order of the host.
std::vector<std::uint32_t> as_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

TEST(StreamingOpen, BadPageTablesAreErrorsNotEndsOfTheRun) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // breaks a single table of an otherwise good index, so the error text can be tied to one
    // check.
    void (*damage)(asset::SceneIndex&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a page depending on a finer page",
       [](asset::SceneIndex& x) {
         // Page 0's set takes page 2's cluster as its parent.
         x.parts[0].first_dependency = x.parts[2].first_dependency;
         // Page 0 depends on nothing and has no entry of its own in the dependency table, so it
         // borrows the entry of page 2. The write below therefore changes page 2's set as well,
         // which then names its own cluster.
         x.parts[0].dependency_count = 1;
         x.dependencies[x.parts[0].first_dependency] = x.parts[2].first_cluster;
       },
       "dependencies point coarser"},
      {"a parent outside the clusters",
       [](asset::SceneIndex& x) { x.dependencies[0] = 1000; },
       "sibling set 1 names parent cluster 1000 of 3"},
      {"a leaf outside the nodes", [](asset::SceneIndex& x) { x.parts[2].node = 99; },
       "sibling set 2 names leaf node 99 of 4"},
      {"sets outside the table", [](asset::SceneIndex& x) { x.pages[1].part_count = 9; },
       "page 1 names sibling sets outside the table of 3"},
      {"clusters outside the table", [](asset::SceneIndex& x) { x.parts[1].cluster_count = 9; },
       "sibling set 1 names clusters outside the table of 3"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because damage changes the index in place. Three pages of one
    // cluster give three sets and three clusters, the totals quoted in the error texts.
    asset::SceneFile scene = ladder(3, 1);
    c.damage(scene.index);
    // The tables come from a file, so a bad one must come back as an error value that the caller
    // can report, not as a fatal stop.
    const auto opened = Streaming::open(kNoGpu, scene.index, 3);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  asset::SceneFile pinned = ladder(3, 1);
  pinned.index.inline_page_count = 3;  // claimed, the pool holds two
  const auto opened = Streaming::open(kNoGpu, pinned.index, 2);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "the pool must hold the pinned pages");
}

// Follows results through receive_page and cancel_load. A good result moves a page from Loading to
// Arrived and parks its decoded bytes in pending_installs; a short one or a cancelled load moves
// it back to Absent. A result for a page in another state, or for a key that is not a page, is
// refused and changes nothing.
TEST(StreamingLoads, ResultsMovePagesOnlyFromLoading) {
  TARNWICK_REQUIRE_GPU(gpu);  // opening makes the feedback buffers
  const asset::SceneFile scene = ladder(3, 1);
  auto opened = Streaming::open(context_of(gpu), scene.index, 3);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  for (std::uint32_t p : {1u, 2u}) {
    // Does by hand what planning a load does: the state and the two counters have to move
    // together, because a finished, failed or cancelled load takes its share off again.
    s.residency.pages[p].state = PageState::Loading;
    ++s.residency.loads_in_flight;
    ++s.residency.loading[0];
  }
  const asset::Bytes decoded = page_bytes(scene, 1);
  const asset::Bytes stored = asset::file::encode_page_vertices(decoded, scene.index.pages[1]);
  // A short result drops the load: the page can be asked for again.
  const asset::Bytes stored_2 = asset::file::encode_page_vertices(page_bytes(scene, 2), scene.index.pages[2]);
  EXPECT_FALSE(s.receive_page(2, std::span(stored_2).first(stored_2.size() - 4)));
  EXPECT_EQ(s.residency.pages[2].state, PageState::Absent);
  EXPECT_EQ(s.residency.loads_in_flight, 1u);
  // The short result took page 2 out of Loading and out of the count, so it has to be started
  // again before cancel_load has something to cancel.
  s.residency.pages[2].state = PageState::Loading;
  ++s.residency.loads_in_flight;
  ++s.residency.loading[0];
  EXPECT_FALSE(s.receive_page(7, stored));                                       // past the pages
  EXPECT_FALSE(s.receive_page(0x80000102u, stored));                             // a texture level
  EXPECT_FALSE(s.receive_page(0, page_bytes(scene, 0)));                         // not loading
  EXPECT_TRUE(s.receive_page(1, stored));
  EXPECT_FALSE(s.receive_page(1, stored));  // already arrived
  // Must stop the test when the entry is absent, as the subscript on the next line would add an
  // empty one to a map.
  ASSERT_EQ(s.pending_installs.count(1), 1u);
  EXPECT_EQ(s.pending_installs[1].bytes, decoded);  // the vertex planes decoded
  EXPECT_EQ(s.stats().on_the_way, 2u);             // one loading, one arrived
  s.cancel_load(2);
  s.cancel_load(1);  // arrived: nothing
  EXPECT_EQ(s.residency.pages[2].state, PageState::Absent);
  EXPECT_EQ(s.residency.pages[1].state, PageState::Arrived);
  EXPECT_EQ(s.stats().on_the_way, 1u);
}

// A load that fails the same way twice in a row means the stored bytes are
// damaged: the page is never planned again and is listed once. Failures of
// different ways, or with a good load between them, are passing faults.
TEST(StreamingLoads, APageThatFailsTheSameWayTwiceIsDamaged) {
  TARNWICK_REQUIRE_GPU(gpu);  // opening makes the feedback buffers
  const asset::SceneFile scene = ladder(3, 1);
  auto opened = Streaming::open(context_of(gpu), scene.index, 3);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  // Puts one page in flight without a planner. It is called again before each new attempt because
  // a failure takes the page out of Loading, and results for pages that are not loading are
  // ignored.
  const auto start = [&](std::uint32_t p) {
    s.residency.pages[p].state = PageState::Loading;
    ++s.residency.loads_in_flight;
    ++s.residency.loading[0];
  };
  const asset::Bytes stored_2 = asset::file::encode_page_vertices(page_bytes(scene, 2), scene.index.pages[2]);
  const asset::Bytes long_2 = [&] {
    asset::Bytes b = stored_2;
    b.resize(b.size() + 2);
    return b;
  }();
  // The expected reason, word for word. It names the size that arrived and the size the page
  // should have; long_2 is 2 bytes too long, so two deliveries of it fail in the same way, unlike
  // the read error reported before them.
  const std::string wrong_size = fmt::format("arrived with {} bytes, not {}", long_2.size(), stored_2.size());

  // Two different faults: asked for again each time.
  start(2);
  EXPECT_FALSE(s.load_failed(2, "x.tarnwick: Input/output error"));
  start(2);
  EXPECT_FALSE(s.receive_page(2, long_2));
  EXPECT_EQ(s.residency.pages[2].state, PageState::Absent);
  EXPECT_THAT(s.damaged_loads, IsEmpty());
  // The same fault again: damaged, not loading, not in flight.
  start(2);
  EXPECT_FALSE(s.receive_page(2, long_2));
  EXPECT_EQ(s.residency.pages[2].state, PageState::Absent);
  // The mark in residency is separate from the state: the page goes back to Absent like after a
  // passing fault, and this mark is what keeps planning from picking it again.
  EXPECT_EQ(s.residency.damaged[2], 1u);
  EXPECT_EQ(s.residency.loads_in_flight, 0u);
  ASSERT_EQ(s.damaged_loads.size(), 1u);
  EXPECT_EQ(s.damaged_loads[0].key, 2u);
  EXPECT_EQ(s.damaged_loads[0].why, wrong_size);
  EXPECT_EQ(load_name(2), "page 2");
  // However strongly it is asked for, it is not loaded again; its
  // neighbours are.
  const std::vector<std::uint32_t> words(3, 1000);
  const std::array<std::span<const std::uint32_t>, 2> kept{};
  EXPECT_THAT(s.residency.plan_with_requests(1, words, kept, 8), ElementsAre(0u, 1u));
  EXPECT_THAT(s.residency.plan_loads(8), IsEmpty());

  // Page 1 was planned: a fault, then a good load, leaves no fault behind.
  EXPECT_FALSE(s.load_failed(1, "short"));
  EXPECT_EQ(s.failed_loads.at(1), "short");
  start(1);
  const asset::Bytes stored_1 = asset::file::encode_page_vertices(page_bytes(scene, 1), scene.index.pages[1]);
  EXPECT_TRUE(s.receive_page(1, stored_1));
  // A good load has to erase the remembered reason. If it stayed, a later "short" would count as
  // the second in a row and condemn a page whose stored bytes had just been read correctly.
  EXPECT_EQ(s.failed_loads.count(1), 0u);
  // Pages that are not loading, and keys of nothing, change nothing.
  EXPECT_FALSE(s.load_failed(1, "short"));
  EXPECT_EQ(s.residency.pages[1].state, PageState::Arrived);
  EXPECT_FALSE(s.load_failed(7, "short"));
  EXPECT_FALSE(s.load_failed(0x80000000u, "short"));  // no texture streaming
  EXPECT_THAT(s.damaged_loads, ::testing::SizeIs(1));
}

// ------------------------------------------------------------ on the GPU

// What the GPU must hold after pages were installed: each record's offsets
// moved by its page's slot, parents' missing-children bit as the installed
// pages say, each leaf word marked.
struct Expect {
  std::vector<vg::Cluster> clusters;
  std::vector<std::uint32_t> leaves;  // per node
};

// Works out the result from the index and the slots alone, without calling the code under test.
// slot_of_page holds a pool-wide slot number, or 0xFFFFFFFF for a page that is not installed. The
// default band_sizes puts any installed slot in band 0. With bands, a slot must lie below the sum
// of the sizes, or the search below would run off the array.
Expect expected_after(const asset::SceneIndex& x, const std::vector<std::uint32_t>& slot_of_page,
                      const std::array<std::uint32_t, 8>& band_sizes = {0xFFFFFFFFu}) {
  // The records of the index have offsets relative to their page and already carry the
  // missing-children bit, and the nodes have their unmarked leaf words. Pages that are skipped
  // below keep these values, which is also the state an eviction must restore.
  Expect e{x.clusters, {}};
  for (const vg::Node& n : x.nodes) e.leaves.push_back(n.is_leaf);
  for (std::uint32_t p = 0; p < x.pages.size(); ++p) {
    if (slot_of_page[p] == 0xFFFFFFFFu) continue;
    // Turns the pool-wide slot into a band and a slot inside it by taking off whole bands. With
    // sizes 4 and 2, slot 5 is past the first band, so k becomes 1 and band 1. Bands of size 0 are
    // stepped over.
    std::uint32_t band = 0, k = slot_of_page[p];
    while (k >= band_sizes[band]) k -= band_sizes[band++];
    // The band sits in the top three bits and the slot starts at bit 15, so slots are 32768 units
    // apart. Band 1, slot 1 gives 0x20000000 + 0x8000 = 0x20008000.
    const std::uint32_t base = band << 29 | k << 15;
    const asset::PageEntry& entry = x.pages[p];
    for (std::uint32_t i = entry.first_part; i < entry.first_part + entry.part_count; ++i) {
      const asset::PagePart& set = x.parts[i];
      for (std::uint32_t c = set.first_cluster; c < set.first_cluster + set.cluster_count; ++c) {
        e.clusters[c].vertex_offset += base;
        // Triangle data follows the vertices in a page, and a vertex takes 3 units, so the start
        // moves by the vertex block as well as by the slot.
        e.clusters[c].triangle_offset += base + 3 * entry.vertex_count;
      }
      // The bit belongs to the parent, which usually sits in another page: installing this page
      // tells its parents that their finer clusters can now be drawn.
      for (std::uint32_t j = 0; j < set.dependency_count; ++j)
        e.clusters[x.dependencies[set.first_dependency + j]].counts &= ~vg::CLUSTER_CHILDREN_MISSING;
      e.leaves[set.node] = 0xC0000000u | p;
    }
  }
  return e;
}

std::vector<std::uint32_t> leaf_words(const gpu::GpuContext& context, const scene::GpuScene& g, std::size_t nodes) {
  std::vector<std::uint32_t> out;
  for (const vg::Node& n : read_storage_records<vg::Node>(context, g.nodes.get(), 0, static_cast<std::uint32_t>(nodes)))
    out.push_back(n.is_leaf);
  return out;
}

TEST(StreamingInstall, WholeSceneInstallsEveryPageInPageOrder) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Created ahead of the upload, so that the check of take() at the end covers the upload as well
  // as the installs.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(3, 2);
  const auto& x = scene.index;
  const std::uint32_t pages = static_cast<std::uint32_t>(x.pages.size());
  const scene::GpuScene g = scene::upload(context, x, pages);
  auto opened = Streaming::open(context, x, pages);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  // Before anything is installed the coarse clusters draw whatever their error.
  EXPECT_NE(s.cluster_records[0].counts & vg::CLUSTER_CHILDREN_MISSING, 0u);
  // The callback hands over decoded page bytes, so no load states or pending installs are
  // involved. Pages are taken in rising order, which puts parents in before the pages that depend
  // on them.
  s.install_at_open(context, g, pages, [&](std::uint32_t p) { return page_bytes(scene, p); });

  EXPECT_EQ(s.slot_of_page, (std::vector<std::uint32_t>{0, 1, 2}));
  const Expect want = expected_after(x, s.slot_of_page);
  EXPECT_EQ(s.cluster_records, want.clusters);
  // Nothing may be left to write after opening: the read-back below finds the finished records
  // without a call to write_tables.
  EXPECT_THAT(s.dirty_clusters, IsEmpty());
  const auto count = static_cast<std::uint32_t>(x.clusters.size());
  EXPECT_EQ(read_storage_records<vg::Cluster>(context, g.clusters.get(), 0, count), want.clusters);
  EXPECT_EQ(leaf_words(context, g, x.nodes.size()), want.leaves);
  for (std::uint32_t p = 0; p < pages; ++p) {
    const auto bytes = page_bytes(scene, p);
    // Offsets here count 32-bit words, not bytes. Page p sits in slot p, as the slot check above
    // established.
    EXPECT_EQ(read_storage_words(context, g.pool_near.get(), p * vg::SLOT_WORDS,
                                 static_cast<std::uint32_t>(bytes.size() / 4)),
              as_words(bytes))
        << "page " << p;
  }
  const StreamingStats stats = s.stats();
  EXPECT_EQ(stats.pages_installed, 3u);
  EXPECT_EQ(stats.banded, 0u);
  EXPECT_EQ(stats.pool_bytes, 3u * vg::SLOT_BYTES);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(StreamingInstall, EvictionRestoresRecordsAndMarksTheParentAgain) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(3, 1);
  const auto& x = scene.index;
  const scene::GpuScene g = scene::upload(context, x, 3);
  auto opened = Streaming::open(context, x, 3);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  s.install_at_open(context, g, 3, [&](std::uint32_t p) { return page_bytes(scene, p); });

  // Eviction has three steps in this order: residency gives up the slot, carry_out puts the host
  // records and slot_of_page right from the event, and write_tables uploads what changed. Stopping
  // before the last would leave the GPU still pointing at the freed slot.
  s.residency.evict(2);
  const std::array<ResidencyEvent, 1> events = {ResidencyEvent{ResidencyEvent::Kind::Evicted, 2, 0}};
  s.carry_out(context, g, events);
  s.write_tables(context, g);
  EXPECT_EQ(s.evicted, 1u);
  EXPECT_EQ(s.slot_of_page[2], 0xFFFFFFFFu);
  const Expect want = expected_after(x, {0, 1, 0xFFFFFFFFu});
  EXPECT_EQ(s.cluster_records, want.clusters);  // page-relative again, parent marked
  EXPECT_EQ(leaf_words(context, g, x.nodes.size()), want.leaves);
  // The parent's record is uploaded; the evicted one need not be.
  const auto gpu_clusters = read_storage_records<vg::Cluster>(context, g.clusters.get(), 0, 3);
  ASSERT_EQ(gpu_clusters.size(), 3u);
  EXPECT_EQ(gpu_clusters[1], want.clusters[1]);
  EXPECT_NE(gpu_clusters[1].counts & vg::CLUSTER_CHILDREN_MISSING, 0u);

  // An install action without its bytes is a broken rule.
  const std::array<ResidencyEvent, 1> install = {ResidencyEvent{ResidencyEvent::Kind::Installed, 2, 2}};
  EXPECT_EQ(fatal_message([&] { s.carry_out(context, g, install); }), "a page installs only after its data arrived");
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(StreamingInstall, BandsPlaceSlotsInTheirBuffersAndSplitTheRecords) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(6, 1);
  const auto& x = scene.index;
  regions::RegionPlan plan;
  plan.sizes = {4, 2, 0, 0, 0, 0, 0, 0};
  // Splits the cluster records over two buffers: 0 to 3 stay in the first and 4 and 5 go to
  // clusters_more, where they are numbered from 0 again.
  plan.cluster_chunk = 4;
  const scene::GpuScene g = scene::upload(context, x, 6, plan);
  // The home band of each page, indexed by page. Four pages at home in band 0 and two in band 1
  // fill both bands exactly, so the slots come out equal to the page numbers.
  const std::vector<std::uint8_t> homes = {0, 0, 0, 0, 1, 1};
  auto opened = Streaming::open(context, x, 6, plan, homes);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  s.install_at_open(context, g, 6, [&](std::uint32_t p) { return page_bytes(scene, p); });

  EXPECT_EQ(s.slot_of_page, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // Slot 5 is slot 1 of the middle band.
  EXPECT_EQ(s.cluster_records[5].vertex_offset, 0x20008000u + x.clusters[5].vertex_offset);
  const Expect want = expected_after(x, s.slot_of_page, {4, 2, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(s.cluster_records, want.clusters);
  EXPECT_EQ(read_storage_records<vg::Cluster>(context, g.clusters.get(), 0, 4),
            std::vector<vg::Cluster>(want.clusters.begin(), want.clusters.begin() + 4));
  EXPECT_EQ(read_storage_records<vg::Cluster>(context, g.clusters_more->get(), 0, 2),
            std::vector<vg::Cluster>(want.clusters.begin() + 4, want.clusters.end()));
  const auto bytes = page_bytes(scene, 5);
  // Read at one slot into the middle buffer, not at slot 5: pool buffers count slots from the
  // start of their own band.
  EXPECT_EQ(read_storage_words(context, g.pool_middle.get(), vg::SLOT_WORDS, static_cast<std::uint32_t>(bytes.size() / 4)),
            as_words(bytes));
  const StreamingStats stats = s.stats();
  EXPECT_EQ(stats.banded, 1u);
  EXPECT_EQ(stats.bands[0], (std::array<std::uint32_t, 2>{4, 4}));
  EXPECT_EQ(stats.bands[1], (std::array<std::uint32_t, 2>{2, 2}));
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(StreamingInstall, FarAndSpareBandsAddressTheirOwnBuffers) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(4, 1);
  const auto& x = scene.index;
  regions::RegionPlan plan;
  // One slot in each of four bands, so that a page's band equals its number and its slot inside
  // the band is 0. The offset added to its records is then p << 29 alone; page 3 gets 0x60000000.
  plan.sizes = {1, 1, 1, 1, 0, 0, 0, 0};
  plan.cluster_chunk = 1;
  const std::vector<std::uint8_t> homes = {0, 1, 2, 3};
  const scene::GpuScene g = scene::upload(context, x, 4, plan);
  auto opened = Streaming::open(context, x, 4, plan, homes);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  s.install_at_open(context, g, 4, [&](std::uint32_t p) { return page_bytes(scene, p); });
  const std::array<WGPUBuffer, 4> buffers = {g.pool_near.get(), g.pool_middle.get(), g.pool_far->get(),
                                             g.pool_spares.at(0).get()};
  for (std::uint32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(s.cluster_records[p].vertex_offset, (p << 29) + x.clusters[p].vertex_offset) << p;
    const auto bytes = page_bytes(scene, p);
    EXPECT_EQ(read_storage_words(context, buffers[p], 0, static_cast<std::uint32_t>(bytes.size() / 4)), as_words(bytes))
        << "page " << p;
  }
  EXPECT_EQ(read_storage_records<vg::Cluster>(context, g.clusters_more->get(), 0, 3),
            std::vector<vg::Cluster>(s.cluster_records.begin() + 1, s.cluster_records.end()));

  // A GPU scene made without the plan has no far band and no second binding.
  const scene::GpuScene single = scene::upload(context, x, 4);
  // open is not given the GPU scene, so it succeeds, and the disagreement shows when a page or a
  // record is written.
  auto mismatched = Streaming::open(context, x, 4, plan, homes);
  ASSERT_TRUE(mismatched.has_value());
  // Slots are taken for pages 0, 1 and 2 in turn, each at home in its own band, so the third one
  // lies in the far band that the single scene lacks.
  mismatched->residency.assign_slot(0);
  mismatched->residency.assign_slot(1);
  const std::uint32_t far_slot = mismatched->residency.assign_slot(2);
  EXPECT_EQ(fatal_message([&] { mismatched->install_page(context, single, 2, far_slot, page_bytes(scene, 2)); }),
            "only scenes with regions have a far band");
  // Set by hand so that the check does not depend on how far the install that just stopped had
  // come. Record 2 lies past the chunk of 1 and so needs the second buffer.
  mismatched->dirty_clusters = {2};
  EXPECT_EQ(fatal_message([&] { mismatched->write_tables(context, single); }), "a chunk means a second binding");
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(StreamingInstall, ArrivedPagesInstallDuringUpdateAfterTheirDependencies) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(4, 1, 1);  // page 0 pinned; 1 to 3 stored
  const auto& x = scene.index;
  ASSERT_EQ(x.inline_page_count, 1u);
  const scene::GpuScene g = scene::upload(context, x, 4);
  auto opened = Streaming::open(context, x, 4);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  s.install_at_open(context, g, x.inline_page_count, [&](std::uint32_t p) { return page_bytes(scene, p); });
  for (std::uint32_t p = 1; p < 4; ++p) {
    s.residency.pages[p].state = PageState::Loading;
    ++s.residency.loads_in_flight;
    ++s.residency.loading[0];
  }
  const auto deliver = [&](std::uint32_t p) {
    // A failed ASSERT inside this lambda leaves the lambda but not the test, so the checks after a
    // failed delivery still run.
    const auto decoded = page_bytes(scene, p);
    ASSERT_TRUE(s.receive_page(p, asset::file::encode_page_vertices(decoded, x.pages[p])));
  };
  // Page 1 depends on nothing; page 3 waits for page 2, still loading.
  deliver(3);
  deliver(1);
  // Page 3 arrived first but must stay pending: installed now, it would clear the missing bit of a
  // parent in page 2, whose data is not in the pool. Page 1 is the first page of the fine mesh and
  // can go in at once.
  s.update(context, g, 1.0f / 60);
  EXPECT_EQ(s.frame_counter, 1u);
  EXPECT_EQ(s.slot_of_page, (std::vector<std::uint32_t>{0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  EXPECT_EQ(s.pending_installs.count(3), 1u);
  // Pages on the way are those loading plus those arrived but not installed: here page 2 and page
  // 3.
  EXPECT_EQ(s.stats().on_the_way, 2u);
  // Page 2 arrives: 2 and then 3 install in the same frame.
  deliver(2);
  s.update(context, g, 1.0f / 60);
  EXPECT_EQ(s.frame_counter, 2u);
  EXPECT_EQ(s.slot_of_page, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_THAT(s.pending_installs, IsEmpty());
  const Expect want = expected_after(x, s.slot_of_page);
  EXPECT_EQ(s.cluster_records, want.clusters);
  EXPECT_EQ(read_storage_records<vg::Cluster>(context, g.clusters.get(), 0, static_cast<std::uint32_t>(x.clusters.size())),
            want.clusters);
  EXPECT_EQ(leaf_words(context, g, x.nodes.size()), want.leaves);
  EXPECT_EQ(s.stats().on_the_way, 0u);
  EXPECT_EQ(s.stats().pages_installed, 4u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(StreamingInstall, OverwritingNeedsAnInstalledPageAndAlignedRangeInside) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const asset::SceneFile scene = ladder(2, 1);
  const auto& x = scene.index;
  const scene::GpuScene g = scene::upload(context, x, 2);
  auto opened = Streaming::open(context, x, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  // The count of 1 leaves page 1 out on purpose, to give the cases below a page that exists but is
  // not installed.
  s.install_at_open(context, g, 1, [&](std::uint32_t p) { return page_bytes(scene, p); });
  const auto size = static_cast<std::uint32_t>(x.pages[0].decoded_size());
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::uint32_t page, offset;
    std::size_t length;
    bool written;
  };
  // In order: an offset that is not a multiple of 4, a length that is not, a page not installed, a
  // page past the table, and a range ending 4 bytes past the page. The last two are written; the
  // first of them ends exactly at the decoded size, which is the limit.
  const std::vector<Case> cases = {{0, 2, 8, false},        {0, 4, 6, false},    {1, 0, 8, false},
                                   {5, 0, 8, false},        {0, size - 4, 8, false}, {0, size - 8, 8, true},
                                   {0, 4, 8, true}};
  for (const Case& c : cases)
    EXPECT_EQ(s.overwrite_page(context, g, c.page, c.offset, std::span(eight).first(c.length)), c.written)
        << c.page << " " << c.offset << " " << c.length;
  const auto words = read_storage_words(context, g.pool_near.get(), 0, size / 4);
  auto want = as_words(page_bytes(scene, 0));
  // Offset 4 is word 1, and the bytes 1, 2, 3, 4 read as a little-endian word give 0x04030201.
  // Comparing the whole page also shows that the refused writes left no trace and that the words
  // in between are unchanged.
  want[1] = 0x04030201u;
  want[2] = 0x08070605u;
  want[size / 4 - 2] = 0x04030201u;
  want[size / 4 - 1] = 0x08070605u;
  EXPECT_EQ(words, want);
  EXPECT_EQ(s.cluster_records, expected_after(x, {0, 0xFFFFFFFFu}).clusters);  // records untouched
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::streaming
