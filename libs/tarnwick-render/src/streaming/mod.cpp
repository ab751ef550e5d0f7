/*
 * Carries streamed pages and texture levels from file ranges to GPU memory and keeps the CPU
 * tables in step with what is installed. Opening checks the scene's tables and builds the
 * residency; after that, take_requests turns GPU feedback into byte ranges to load, and
 * receive_page files the bytes that come back. Nothing received reaches the GPU until update,
 * which lets the residency decide on installs and evictions, carries them out, and then uploads
 * the changed cluster records and some arrived texture levels. Pages and texture levels share one
 * key space and one failure path: a repeated identical failure marks the load as damaged, any
 * other lets it be asked for again.
 */
#include "tarnwick/render/streaming/mod.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/asset/paged.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/streaming/lists.h"

namespace tarnwick::render::streaming {

namespace {

void write_buffer(const gpu::GpuContext& context, const webgpu::Buffer& buffer, std::uint64_t offset,
                  const void* data, std::size_t size) {
  if (size == 0) return;
  wgpuQueueWriteBuffer(context.queue.get(), buffer.get(), offset, data, size);
}

constexpr const char* SPLIT_FILE = "this is the file made for browsers: open the .tarnwick file";

// The references of the page tables, checked before anything trusts them.
Expected<void, std::string> check_tables(const asset::SceneIndex& scene) {
  const std::uint64_t clusters = scene.clusters.size();
  for (std::size_t p = 0; p < scene.pages.size(); ++p) {
    const asset::PageEntry& e = scene.pages[p];
    // The sums in these checks are made in 64 bits, since a first index near the 32-bit limit plus
    // a count could otherwise wrap to a small number and pass.
    if (std::uint64_t{e.first_part} + e.part_count > scene.parts.size())
      return unexpected(fmt::format("page {} names sibling sets outside the table of {}", p, scene.parts.size()));
    // Slots lie SLOT_BYTES apart in the pool, so a larger page would write over the slot after its
    // own.
    if (e.decoded_size() > vg::SLOT_BYTES)
      return unexpected(fmt::format("page {} holds {} bytes, more than one slot", p, e.decoded_size()));
  }
  for (std::size_t s = 0; s < scene.parts.size(); ++s) {
    const asset::PagePart& set = scene.parts[s];
    if (std::uint64_t{set.first_cluster} + set.cluster_count > clusters)
      return unexpected(fmt::format("sibling set {} names clusters outside the table of {}", s, clusters));
    if (std::uint64_t{set.first_dependency} + set.dependency_count > scene.dependencies.size())
      return unexpected(fmt::format("sibling set {} names parents outside the parent list", s));
    for (std::uint32_t i = 0; i < set.dependency_count; ++i)
      if (scene.dependencies[set.first_dependency + i] >= clusters)
        return unexpected(fmt::format("sibling set {} names parent cluster {} of {}", s,
                                      scene.dependencies[set.first_dependency + i], clusters));
    // The node number becomes a byte offset into the node buffer in write_leaf, which makes no
    // check of its own.
    if (set.node >= scene.nodes.size())
      return unexpected(fmt::format("sibling set {} names leaf node {} of {}", s, set.node, scene.nodes.size()));
    if (set.page >= scene.pages.size())
      return unexpected(fmt::format("sibling set {} names page {} of {}", s, set.page, scene.pages.size()));
  }
  if (scene.inline_page_count > scene.pages.size())
    return unexpected(fmt::format("{} pinned pages of {}", scene.inline_page_count, scene.pages.size()));
  return {};
}

}  // namespace

// Turns elapsed seconds into whole steps of a sixtieth and carries the remainder in fraction, so
// the count follows time and not the display rate. With dt 0.02 and fraction 0 the sum is 1.2: one
// step is returned and about 0.2 is kept, and the remainders add up to an extra step after some
// five calls.
std::uint32_t streaming_frames(float dt, float& fraction) {
  // Zero, negative and NaN times all fail the comparison and count as one sixtieth; a long pause
  // counts as a quarter second, which is 15 steps.
  const float t = dt > 0.0f ? std::min(dt, 0.25f) : 1.0f / 60.0f;
  const float a = 60.0f * t + fraction;
  // The small allowance lets a sum such as 0.9995, short of a step only by rounding, count as
  // whole. The remainder can then fall just below zero, which is why it is clamped below.
  const float floored = std::floor(a + 0.001f);
  std::uint32_t n = 0;
  // Converting a float beyond the 32-bit range to an integer is undefined, so large values are
  // caught before the cast.
  if (floored >= 4294967295.0f) {
    n = 0xFFFFFFFFu;
  } else if (floored > 0.0f) {
    n = static_cast<std::uint32_t>(floored);
  }
  fraction = std::max(0.0f, a - static_cast<float>(n));
  return n;
}

// Without bands the budget is fixed; with them it grows with frame time at 9000 pages a second,
// within limits. A frame of 0.002 s scales to about 18 and is raised to 32, one of a sixtieth
// gives about 150, and 0.25 s scales to 2250 and is cut to 192.
std::uint32_t install_budget(float dt, bool banded) {
  if (!banded) return INSTALL_BUDGET;
  const float t = dt > 0.0f ? std::min(dt, 0.25f) : 1.0f / 60.0f;
  const float scaled = std::floor(t * 9000.0f);
  const std::uint32_t b = scaled > 0.0f ? static_cast<std::uint32_t>(scaled) : 0;
  return std::clamp<std::uint32_t>(b, 32, 192);
}

// Merges changed record numbers into runs whose two ends are both included. Gaps of up to RUN_GAP
// are bridged, so a few unchanged records may be uploaded in exchange for fewer writes. Numbers 9,
// 3, 3 become one run from 3 to 9 if RUN_GAP is at least 6, otherwise 3 to 3 and 9 to 9.
std::vector<std::array<std::uint32_t, 2>> record_runs(std::vector<std::uint32_t> dirty) {
  std::sort(dirty.begin(), dirty.end());
  std::vector<std::array<std::uint32_t, 2>> runs;
  for (std::uint32_t n : dirty) {
    // Sorting keeps this unsigned difference from wrapping, and a duplicate gives 0 and falls into
    // the current run.
    if (!runs.empty() && n - runs.back()[1] <= RUN_GAP) {
      runs.back()[1] = n;
    } else {
      runs.push_back({n, n});
    }
  }
  return runs;
}

std::string stats_text(const StreamingStats& s) {
  std::string text = fmt::format("pages: {} of {} installed in a pool of {} ({} MiB), {} evicted, {} short of room",
                                 s.pages_installed, s.pages, s.total_slots, s.pool_bytes >> 20, s.evicted,
                                 s.short_of_room);
  if (s.banded != 0) {
    std::uint32_t spare_used = 0, spare_size = 0;
    // The spare bands are reported as one sum; in each pair the first number is slots used and the
    // second is the band's size.
    for (std::uint32_t b = regions::FIRST_SPARE_BAND; b < regions::BAND_COUNT; ++b) {
      spare_used += s.bands[b][0];
      spare_size += s.bands[b][1];
    }
    text += fmt::format("\nbands: near {}/{}, middle {}/{}, far {}/{}, spare {}/{}", s.bands[0][0], s.bands[0][1],
                        s.bands[1][0], s.bands[1][1], s.bands[2][0], s.bands[2][1], spare_used, spare_size);
  }
  return text;
}

Expected<Streaming, std::string> Streaming::open(const gpu::GpuContext& context,
                                                 const asset::SceneIndex& index, std::uint32_t slots,
                                                 const std::optional<regions::RegionPlan>& plan,
                                                 std::span<const std::uint8_t> home_bands) {
  return open(context, index, slots, std::nullopt, plan, home_bands);
}

Expected<Streaming, std::string> Streaming::open(const gpu::GpuContext& context,
                                                 const asset::SceneIndex& index, std::uint32_t slots,
                                                 const std::optional<textures::TexturePlan>& texture_plan,
                                                 const std::optional<regions::RegionPlan>& plan,
                                                 std::span<const std::uint8_t> home_bands) {
  const std::size_t page_count = index.pages.size();

  // Without a plan every page has its home in band 0, and that one band holds all the slots.
  std::vector<std::uint8_t> homes(page_count, 0);
  std::vector<std::uint32_t> capacities;
  if (plan) {
    // Home bands given by the caller take the place of the computed ones and must cover every
    // page.
    if (home_bands.empty()) {
      homes = regions::home_bands(index, regions::slots_per_binding(context.limits));
    } else {
      homes.assign(home_bands.begin(), home_bands.end());
    }
    if (homes.size() != page_count) fatal("a band plan gives every page a home band");
    capacities.assign(plan->sizes.begin(), plan->sizes.end());
  } else {
    capacities = {slots};
  }
  // The tables are checked in here, so the copies below are made only from a scene that passed.
  auto residency = open_residency(index, homes, capacities);
  if (!residency) return unexpected(residency.error());

  Streaming s(std::move(*residency));
  s.page_table = index.pages;
  s.sibling_sets = index.parts;
  s.parent_list = index.dependencies;
  // This copy is changed as pages come and go: installs shift its offsets into the pool, and
  // evictions shift them back.
  s.cluster_records = index.clusters;
  // The largest value marks a page that has no slot; eviction and overwriting both test for it.
  s.slot_of_page.assign(page_count, 0xFFFFFFFFu);
  s.region_plan = plan;
  s.total_slots = plan ? plan->total_slots() : slots;
  s.data_offset = index.data_start;
  s.feedback = feedback::PageRequests(
      context, feedback::word_count(static_cast<std::uint32_t>(page_count),
                                    static_cast<std::uint32_t>(index.texture_layers.size())));
  // If this is skipped, texture_streaming stays empty, and texture keys are then refused on
  // receipt and on failure.
  if (texture_plan && !index.texture_layers.empty()) {
    const auto textures = static_cast<std::uint32_t>(index.texture_layers.size());
    s.texture_streaming.emplace(*texture_plan, index.texture_edge, textures);
    s.level_ranges = textures::level_ranges(index);
    s.streamed_levels = index.large_level_count();
    s.textures_stored_as_blocks = index.block_compressed;
    s.host_materials = scene::gpu_materials(index);
  }
  return s;
}

Expected<Residency, std::string> Streaming::open_residency(const asset::SceneIndex& index,
                                                          std::span<const std::uint8_t> home_bands,
                                                          std::span<const std::uint32_t> capacities) {
  if (index.split) return unexpected(std::string(SPLIT_FILE));
  // The checks must pass before page_dependencies runs, because they establish that the part,
  // cluster and parent references lie within their tables.
  if (auto checked = check_tables(index); !checked) return unexpected(checked.error());
  const auto dependencies = asset::paged::page_dependencies(index);
  return Residency::create(dependencies, index.inline_page_count, home_bands, capacities);
}

const webgpu::Buffer& Streaming::band_buffer(const scene::GpuScene& gpu_scene, std::uint32_t band) const {
  switch (band) {
    case 0:
      return gpu_scene.pool_near;
    case 1:
      return gpu_scene.pool_middle;
    case 2:
      if (!gpu_scene.pool_far) fatal("only scenes with regions have a far band");
      return *gpu_scene.pool_far;
    default:
      // Spare pools are indexed from FIRST_SPARE_BAND, so the first spare band uses entry 0.
      if (band - regions::FIRST_SPARE_BAND >= gpu_scene.pool_spares.size())
        fatal("band {} has no spare pool of the {}", band, gpu_scene.pool_spares.size());
      return gpu_scene.pool_spares[band - regions::FIRST_SPARE_BAND];
  }
}

void Streaming::write_leaf(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t node,
                           std::uint32_t word) const {
  // Nodes are 48 bytes apart and the leaf word is the last four bytes of each: for node 2 it
  // starts at byte 140.
  write_buffer(context, gpu_scene.nodes, std::uint64_t{48} * node + 44, &word, sizeof word);
}

// Puts a decoded page into its slot and makes it reachable: the bytes go to the pool, the page's
// cluster records are moved to pool addresses, parents learn that these children are present, and
// the leaf nodes are marked installed. The leaf words are written here, while the records wait in
// dirty_clusters for write_tables later in the same update.
void Streaming::install_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page,
                             std::uint32_t slot, std::span<const std::uint8_t> bytes) {
  if (page >= page_table.size()) fatal("page {} of {}", page, page_table.size());
  const asset::PageEntry& entry = page_table[page];
  if (bytes.size() != entry.decoded_size())
    fatal("page {} arrives with {} bytes, its entry says {}", page, bytes.size(), entry.decoded_size());
  slot_of_page[page] = slot;
  const auto [band, k] = residency.band_of_slot(slot);
  write_buffer(context, band_buffer(gpu_scene, band), std::uint64_t{k} * vg::SLOT_BYTES, bytes.data(), bytes.size());

  const std::uint32_t base = vg::pool_address(band, k, 0);
  // Triangles follow the vertices, and each vertex takes three address units: with 10 vertices the
  // triangles begin at base + 30.
  const std::uint32_t triangle_base = base + entry.vertex_count * 3;
  for (std::uint32_t i = 0; i < entry.part_count; ++i) {
    const asset::PagePart& set = sibling_sets[entry.first_part + i];
    for (std::uint32_t c = set.first_cluster; c < set.first_cluster + set.cluster_count; ++c) {
      // Offsets are relative to the page until now. evict_page subtracts the same two bases, so a
      // page must be installed once and evicted once in turn, or its offsets drift.
      cluster_records[c].vertex_offset += base;
      cluster_records[c].triangle_offset += triangle_base;
      dirty_clusters.push_back(c);
    }
    for (std::uint32_t j = 0; j < set.dependency_count; ++j) {
      const std::uint32_t parent = parent_list[set.first_dependency + j];
      // The flag belongs to the parent cluster, which usually lives in another page, so its record
      // must be uploaded too.
      cluster_records[parent].counts &= ~vg::CLUSTER_CHILDREN_MISSING;
      dirty_clusters.push_back(parent);
    }
    write_leaf(context, gpu_scene, set.node, vg::NODE_LEAF | vg::NODE_INSTALLED | page);
  }
}

// Undoes install_page in the CPU tables and on the leaf nodes. The pool bytes are left as they
// are, since the slot's next page writes its own.
void Streaming::evict_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page) {
  ++evicted;
  const std::uint32_t slot = slot_of_page[page];
  if (slot == 0xFFFFFFFFu) fatal("page {} is evicted without a slot", page);
  slot_of_page[page] = 0xFFFFFFFFu;
  // The band and position must be those used at installation, because the bases subtracted below
  // are derived from them.
  const auto [band, k] = residency.band_of_slot(slot);
  const asset::PageEntry& entry = page_table[page];
  const std::uint32_t base = vg::pool_address(band, k, 0);
  const std::uint32_t triangle_base = base + entry.vertex_count * 3;
  for (std::uint32_t i = 0; i < entry.part_count; ++i) {
    const asset::PagePart& set = sibling_sets[entry.first_part + i];
    // No installed leaf points at these records, so they are not uploaded.
    for (std::uint32_t c = set.first_cluster; c < set.first_cluster + set.cluster_count; ++c) {
      cluster_records[c].vertex_offset -= base;
      cluster_records[c].triangle_offset -= triangle_base;
    }
    for (std::uint32_t j = 0; j < set.dependency_count; ++j) {
      const std::uint32_t parent = parent_list[set.first_dependency + j];
      // The parent's record is uploaded again, unlike the page's own, because the parent can still
      // be in use without these children.
      cluster_records[parent].counts |= vg::CLUSTER_CHILDREN_MISSING;
      dirty_clusters.push_back(parent);
    }
    write_leaf(context, gpu_scene, set.node, vg::NODE_LEAF | page);
  }
}

void Streaming::carry_out(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
                          std::span<const ResidencyEvent> events) {
  // Events are applied in the order given, as an install may take a slot that an earlier eviction
  // gave up.
  for (const ResidencyEvent& event : events) {
    if (event.kind == ResidencyEvent::Kind::Evicted) {
      evict_page(context, gpu_scene, event.page);
      continue;
    }
    auto pending = pending_installs.find(event.page);
    if (pending == pending_installs.end()) fatal("a page installs only after its data arrived");
    // The bytes are moved out before the entry is erased, so they stay alive through the install
    // and are freed at the end of this pass.
    const PendingInstall data = std::move(pending->second);
    pending_installs.erase(pending);
    install_page(context, gpu_scene, event.page, event.slot, data.bytes);
  }
}

// Runs one frame of streaming, in an order that matters: advance the clock, take over new
// feedback, discard stale bytes, install and evict, then upload what changed. Requests are planned
// separately in take_requests, from the words stored here.
void Streaming::update(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, float dt) {
  const std::uint32_t n = streaming_frames(dt, frame_fraction);
  frame_counter += n;
  // Stops at the largest value, so that a long time without a refresh does not turn into a short
  // one.
  frames_since_refresh = frames_since_refresh > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : frames_since_refresh + n;

  // The newest words replace any not taken yet.
  if (feedback.latest_words) {
    requests_awaiting_take = std::move(feedback.latest_words);
    // Moving from an optional leaves it engaged, so without this reset the next update would
    // mistake the emptied vector for a new read-back.
    feedback.latest_words.reset();
  }

  const std::uint32_t budget = install_budget(dt, region_plan.has_value());
  // The planner can drop an arrived page without touching its bytes, so they are thrown away here.
  // This has to come before install_arrived: pages it installs are no longer Arrived, yet
  // carry_out still needs their bytes.
  std::erase_if(pending_installs,
                [&](const auto& item) { return residency.pages[item.first].state != PageState::Arrived; });
  const std::vector<ResidencyEvent> events = residency.install_arrived(frame_counter, budget);
  carry_out(context, gpu_scene, events);
  // The residency's marks are gathered into a flag that lasts beyond this update, then cleared so
  // that each install is reported once.
  kept_views_changed |= residency.kept_views_installed;
  residency.kept_views_installed = 0;
  // Uploading after all events means that a record touched by several pages is sent in its final
  // state.
  write_tables(context, gpu_scene);
  if (texture_streaming) write_arrived_levels(context, gpu_scene);
}

// Uploads the dirty records, splitting a run where the cluster table continues in a second buffer.
// With a chunk of 100, a run from 98 to 103 becomes two records at byte 4704 of the first buffer
// and four at byte 0 of the second.
void Streaming::write_tables(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene) {
  const std::uint32_t chunk = region_plan ? region_plan->cluster_chunk : 0xFFFFFFFFu;
  for (const auto& [first, last] : record_runs(std::move(dirty_clusters))) {
    if (last >= cluster_records.size()) fatal("cluster {} of {} changed", last, cluster_records.size());
    if (first < chunk) {
      const std::uint32_t end = std::min<std::uint32_t>(last, chunk - 1);
      write_buffer(context, gpu_scene.clusters, std::uint64_t{48} * first, &cluster_records[first],
                   std::size_t{48} * (end - first + 1));
    }
    if (last >= chunk) {
      if (!gpu_scene.clusters_more) fatal("a chunk means a second binding");
      const std::uint32_t start = std::max(first, chunk);
      write_buffer(context, *gpu_scene.clusters_more, std::uint64_t{48} * (start - chunk), &cluster_records[start],
                   std::size_t{48} * (last - start + 1));
    }
  }
  // The vector was moved from above; clearing it gives it a known empty state for the next
  // installs.
  dirty_clusters.clear();
}

bool Streaming::overwrite_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page,
                               std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  // WebGPU queue writes need an offset and a size that are multiples of four.
  if (page >= page_table.size() || offset % 4 != 0 || bytes.size() % 4 != 0) return false;
  const std::uint32_t slot = slot_of_page[page];
  if (slot == 0xFFFFFFFFu) return false;
  // Staying within the page's own size also keeps the write inside its slot.
  if (std::uint64_t{offset} + bytes.size() > page_size(page)) return false;
  const auto [band, k] = residency.band_of_slot(slot);
  write_buffer(context, band_buffer(gpu_scene, band), std::uint64_t{k} * vg::SLOT_BYTES + offset, bytes.data(),
               bytes.size());
  return true;
}

// Plans the next loads and returns their file ranges, pages before texture levels. New feedback
// leads to a full plan; without it, plan_loads carries on from the wanted heap that the last full
// plan left behind.
std::vector<LoadRequest> Streaming::take_requests(std::uint32_t max) {
  std::optional<std::vector<std::uint32_t>> words;
  // With a region plan, feedback is used at most once in REQUEST_FRAMES frames. Words that arrive
  // in between stay in requests_awaiting_take, where newer ones may replace them.
  if (!region_plan || frame_counter - last_request_frame >= REQUEST_FRAMES) {
    words = std::move(requests_awaiting_take);
    requests_awaiting_take.reset();
    last_request_frame = frame_counter;
  }
  std::vector<std::uint32_t> planned;
  if (words) {
    const std::span<const std::uint32_t> all(*words);
    const std::size_t n = all.size();
    const std::size_t l = std::min<std::size_t>(n, page_table.size());
    // The read-back starts with one word per page, followed by two sets of one bit per page. For
    // 70 pages that is words 0 to 69, then three words from 70 and three from 73.
    const std::size_t w = (l + 31) / 32;
    // Both ends are clamped because subspan is undefined past the end; a short read-back gives
    // shorter or empty sets instead.
    const auto part = [&](std::size_t first) { return all.subspan(std::min(first, n), std::min(w, n - std::min(first, n))); };
    const std::array<std::span<const std::uint32_t>, 2> kept = {part(l), part(l + w)};
    planned = residency.plan_with_requests(frame_counter, all.first(l), kept, max);
  } else {
    planned = residency.plan_loads(max);
  }
  std::vector<LoadRequest> requests;
  requests.reserve(planned.size());
  for (std::uint32_t page : planned) {
    const asset::PageEntry& entry = page_table[page];
    LoadRequest request;
    // Block offsets count from the start of the scene's data, not from the start of the file.
    request.file_start = entry.block_offset + data_offset;
    request.file_end = request.file_start + entry.block_length;
    request.key = page;
    request.is_page = true;
    requests.push_back(request);
  }
  // Texture levels follow the pages, from the same read-back's words: the
  // texture layers' wanted edges are its last words, read backwards.
  if (words && texture_streaming && streamed_levels > 0) {
    // The range table holds streamed_levels entries for each texture, so the division gives the
    // number of textures.
    const std::size_t textures = level_ranges.size() / streamed_levels;
    if (textures > 0 && words->size() >= textures) {
      const auto edges = wanted_texture_edges(*words, 0, static_cast<std::uint32_t>(textures));
      const auto chosen = texture_streaming->choose_levels(frame_counter, edges);
      for (LoadRequest& request : textures::load_requests(chosen, streamed_levels, level_ranges))
        requests.push_back(request);
    }
  }
  return requests;
}

// Checks a loaded texture level and queues it for update. A true result means only that the bytes
// were kept; the GPU write comes later, in write_arrived_levels.
bool Streaming::receive_texture_level(std::uint32_t key, std::span<const std::uint8_t> bytes) {
  if (!texture_streaming) return false;
  // The low 8 bits hold the level and the next 23 the texture, so the top bit is masked off: key
  // 0x80000302 is level 2 of texture 3.
  const std::uint32_t texture = (key >> 8) & 0x7FFFFFu;
  const std::uint32_t level = key & 0xFFu;
  // Only levels asked for come back; anything else is not trusted with an index.
  if (texture >= texture_streaming->layers.size() || level >= streamed_levels) {
    log::warn(LOG_TARGET, "texture level key {:#x} names no streamed level: its {} bytes are dropped", key,
              bytes.size());
    return false;
  }
  // Each level halves the edge: level 2 of a 4096 texture is 1024 wide.
  const std::uint32_t edge = texture_streaming->full_edge >> level;
  if (bytes.size() != textures::level_size(edge, textures_stored_as_blocks)) {
    std::string why =
        fmt::format("arrived with {} bytes, not {}", bytes.size(), textures::level_size(edge, textures_stored_as_blocks));
    // load_failed returns true once it has given the level up as damaged, so this message appears
    // only when another try is possible.
    if (!load_failed(key, why)) log::warn(LOG_TARGET, "level {} of texture {} {}: it is asked for again", level, texture, why);
    return false;
  }
  // A good arrival wipes the remembered failure, so an old one cannot count towards marking a
  // later load as damaged.
  failed_loads.erase(key);
  arrived_levels.push_back({texture, level, asset::Bytes(bytes.begin(), bytes.end())});
  return true;
}

// Writes at most ARRIVALS_PER_FRAME queued levels, oldest first, which spreads the unpacking and
// upload over frames.
void Streaming::write_arrived_levels(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene) {
  const scene::MaterialTextures& arrays = gpu_scene.textures;
  for (std::uint32_t n = 0; n < textures::ARRIVALS_PER_FRAME && !arrived_levels.empty(); ++n) {
    const textures::ArrivedLevel arrived = std::move(arrived_levels.front());
    arrived_levels.pop_front();
    const auto placement = texture_streaming->place_level(arrived.texture, arrived.level);
    // A level that no longer has a place is dropped, though it still counts towards this frame's
    // limit.
    if (!placement) continue;
    const std::uint32_t edge = texture_streaming->full_edge >> arrived.level;
    const std::span<const std::uint8_t> all(arrived.bytes);
    const auto colour_size = static_cast<std::size_t>(asset::file::colour_level_size(edge, textures_stored_as_blocks));
    const auto normal_size = static_cast<std::size_t>(asset::file::normal_level_size(edge, textures_stored_as_blocks));
    // The three maps lie one after another in the arrived bytes: colour, normal, then data as the
    // remainder.
    std::span<const std::uint8_t> colour = all.first(colour_size);
    std::span<const std::uint8_t> normal = all.subspan(colour_size, normal_size);
    std::span<const std::uint8_t> data = all.subspan(colour_size + normal_size);
    // Declared outside the branch because the spans are pointed at these vectors and must stay
    // valid until the layer is written.
    std::vector<std::uint8_t> unpacked[3];
    if (arrays.unpacked) {
      unpacked[0] = scene::unpack_bc7_mip(edge, colour);
      unpacked[1] = scene::unpack_bc5_mip(edge, normal);
      unpacked[2] = scene::unpack_bc5_mip(edge, data);
      colour = unpacked[0];
      normal = unpacked[1];
      data = unpacked[2];
    }
    const scene::TextureTier& tier = placement->tier == vg::TIER_TOP ? arrays.top : arrays.middle;
    scene::write_texture_layer(tier, context, arrays.blocks, placement->layer, placement->array_level,
                               std::as_bytes(colour), std::as_bytes(normal), std::as_bytes(data));
    // Recorded after the write has been queued, so a completion stands for a tier whose last level
    // is already on its way to the GPU.
    if (placement->complete) completions.emplace_back(arrived.texture, placement->tier);
  }
}

// Entry point for all loaded bytes: texture keys branch off first, and page bytes are checked,
// decoded and handed to accept_page. The size is compared before decoding because the decoder
// works from the page's table entry.
bool Streaming::receive_page(std::uint32_t key, std::span<const std::uint8_t> bytes, asset::Bytes records) {
  if (is_texture_key(key)) return receive_texture_level(key, bytes);
  if (key >= page_table.size()) return false;
  if (bytes.size() != page_size(key)) {
    // A load that delivered the wrong bytes ends like one that delivered
    // none, so the page can be asked for again rather than stay loading.
    std::string why = fmt::format("arrived with {} bytes, not {}", bytes.size(), page_size(key));
    // Wrong bytes for a page that is not loading are dropped silently, since there is no load to
    // end.
    if (residency.pages[key].state == PageState::Loading && !load_failed(key, why)) {
      log::warn(LOG_TARGET, "page {} {}: it is asked for again", key, why);
    }
    return false;
  }
  asset::Bytes decoded = asset::file::decode_page_vertices(bytes, page_table[key]);
  return accept_page(key, std::move(decoded), std::move(records));
}

bool Streaming::accept_page(std::uint32_t page, asset::Bytes decoded, asset::Bytes records) {
  if (page >= page_table.size() || decoded.size() != page_size(page)) return false;
  // The residency must accept the arrival before the bytes are stored, so a load cancelled in the
  // meantime leaves nothing in pending_installs.
  if (!residency.arrived(page)) return false;
  failed_loads.erase(page);
  pending_installs[page] = PendingInstall{std::move(decoded), std::move(records)};
  return true;
}

void Streaming::cancel_load(std::uint32_t page) { residency.cancel(page); }

// Ends a failed load and tells whether it is now given up for good. False means that the key was
// not accepted or that the load may be tried again; true means that the same reason came twice
// running.
bool Streaming::load_failed(std::uint32_t key, std::string why) {
  const bool texture = is_texture_key(key);
  if (texture) {
    if (!texture_streaming || key_texture(key) >= texture_streaming->layers.size() || key_level(key) >= streamed_levels)
      return false;
  } else if (key >= page_table.size() || residency.pages[key].state != PageState::Loading) {
    return false;
  }
  // The same failure twice is the file, not a passing fault: asking again
  // would fail again for as long as anyone asked.
  const auto [last, first] = failed_loads.try_emplace(key, why);
  // A different reason replaces the remembered one and earns another try: reasons A, B, B mark the
  // load as damaged at the third failure, not the second.
  if (first || last->second != why) {
    last->second = std::move(why);
    if (texture) {
      textures::level_arrived(*texture_streaming, key_texture(key), key_level(key));
    } else {
      residency.cancel(key);
    }
    return false;
  }
  failed_loads.erase(last);
  if (texture) {
    textures::level_damaged(*texture_streaming, key_texture(key), key_level(key));
  } else {
    residency.damage(key);
  }
  // Kept with its reason so that the damage can be reported; the entry in failed_loads is no
  // longer needed.
  damaged_loads.push_back({key, std::move(why)});
  return true;
}

std::string load_name(std::uint32_t key) {
  if (is_texture_key(key)) return fmt::format("level {} of texture {}", key_level(key), key_texture(key));
  return fmt::format("page {}", key);
}

StreamingStats Streaming::stats() const {
  StreamingStats s;
  s.evicted = evicted;
  s.pool_bytes = std::uint64_t{total_slots} * vg::SLOT_BYTES;
  s.banded = region_plan ? 1 : 0;
  if (region_plan) {
    const auto used = residency.installed_per_band();
    // The per-band counts may be fewer than BAND_COUNT, and bands beyond them are shown as 0 used.
    for (std::uint32_t b = 0; b < regions::BAND_COUNT; ++b)
      s.bands[b] = {b < used.size() ? used[b] : 0, region_plan->sizes[b]};
  }
  s.pages = static_cast<std::uint32_t>(page_table.size());
  s.pages_installed = static_cast<std::uint32_t>(residency.installed.size());
  s.total_slots = total_slots;
  // Pages that have arrived but are not yet installed still count as on the way, together with the
  // loads in flight.
  s.on_the_way = residency.loads_in_flight + static_cast<std::uint32_t>(residency.arrived_pages.size());
  s.short_of_room = residency.short_of_room;
  if (texture_streaming) {
    for (const textures::TextureLayerState& layer : texture_streaming->layers) {
      s.textures_at_middle += layer.at_middle ? 1 : 0;
      s.textures_at_top += layer.at_top ? 1 : 0;
    }
    s.textures_in_flight = texture_streaming->in_flight;
  }
  return s;
}

}  // namespace tarnwick::render::streaming
