#pragma once
// The CPU side of one scene's geometry page pool: which page sits in which
// slot, installing a page (its bytes into the slot, its clusters pointed at
// the slot, its leaf nodes marked installed), evicting one, the CPU copy of
// every cluster record with the upload of the changed ones, the page-request
// feedback, the loads handed to the loader and their results, and for a
// streamed scene with textures the texture streaming state. Main thread only.
//
// A pool word address is band << 29 | slot within the band << 15 | word.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/streaming/feedback.h"
#include "tarnwick/render/streaming/load_request.h"
#include "tarnwick/render/streaming/load_result.h"
#include "tarnwick/render/streaming/residency.h"
#include "tarnwick/render/streaming/texture_streaming.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/texture_budget.h"

namespace tarnwick::render::streaming {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::streaming";

// Installs a frame without a band plan.
inline constexpr std::uint32_t INSTALL_BUDGET = 32;
// Unchanged records bridged between changed ones in one upload run.
inline constexpr std::uint32_t RUN_GAP = 8;
// Streaming frames between two takings of request words with bands.
inline constexpr std::uint32_t REQUEST_FRAMES = 3;
// The page loads the pump keeps in flight.
inline constexpr std::uint32_t PUMP_LOADS = 256;

struct StreamingStats {
  std::uint64_t evicted = 0;
  std::uint64_t pool_bytes = 0;
  std::uint32_t banded = 0;
  std::array<std::array<std::uint32_t, 2>, regions::BAND_COUNT> bands{};  // (in use, size)
  std::uint32_t pages = 0;
  std::uint32_t pages_installed = 0;
  std::uint32_t total_slots = 0;
  std::uint32_t on_the_way = 0;
  std::uint32_t short_of_room = 0;
  std::uint32_t textures_at_middle = 0;
  std::uint32_t textures_at_top = 0;
  std::uint32_t textures_in_flight = 0;
  friend bool operator==(const StreamingStats&, const StreamingStats&) = default;
};

// "pages: {} of {} installed in a pool of {} ({} MiB), {} evicted, {} short of room"
// and, when banded, "bands: near {}/{}, middle {}/{}, far {}/{}, spare {}/{}".
std::string stats_text(const StreamingStats& stats);

// A page's bytes and the cluster-record block travelling with it (empty here).
struct PendingInstall {
  asset::Bytes bytes;
  asset::Bytes records;
};

// How many streaming frames (1/60 s each) dt seconds make, with the
// fraction carried from the last call; the new fraction comes back in it.
std::uint32_t streaming_frames(float dt, float& fraction);

// The install budget of a frame of dt seconds.
std::uint32_t install_budget(float dt, bool banded);

// The upload runs of a list of changed record numbers: sorted, merged when
// at most RUN_GAP apart, each [first, last].
std::vector<std::array<std::uint32_t, 2>> record_runs(std::vector<std::uint32_t> dirty);

// How messages name a load: "page 4", or "level 0 of texture 1".
std::string load_name(std::uint32_t key);

class Streaming {
 public:
  // Bad scene data (references outside their tables, dependencies that do
  // not point to coarser pages, pinned pages the pool cannot hold) is an
  // error. With a band plan each page's band comes from `home_bands`, or
  // when that is empty from the page's level (`regions::home_bands`).
  static Expected<Streaming, std::string> open(const gpu::GpuContext& context, const asset::SceneIndex& index, std::uint32_t slots,
                                               const std::optional<regions::RegionPlan>& plan = std::nullopt,
                                               std::span<const std::uint8_t> home_bands = {});
  // The same with the texture plan of a streamed scene: its textures stream
  // when it has any (a scene shown whole is given no plan).
  static Expected<Streaming, std::string> open(const gpu::GpuContext& context, const asset::SceneIndex& index,
                                               std::uint32_t slots,
                                               const std::optional<textures::TexturePlan>& texture_plan,
                                               const std::optional<regions::RegionPlan>& plan,
                                               std::span<const std::uint8_t> home_bands = {});
  // The host half of `open`: the scene's tables checked and its residency
  // made over bands of `capacities` slots, one home band per page.
  static Expected<Residency, std::string> open_residency(const asset::SceneIndex& index,
                                                         std::span<const std::uint8_t> home_bands,
                                                         std::span<const std::uint32_t> capacities);

  // Writes a page's decoded bytes into its slot and points its clusters and
  // leaves at it. The cluster records follow with the next write_tables.
  void install_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page,
                    std::uint32_t slot, std::span<const std::uint8_t> bytes);

  // Installs every page (a scene shown whole) or the pinned ones (a streamed
  // scene) while the renderer is made, in page order, then uploads the
  // records. `page_bytes(page)` gives each page's decoded bytes.
  template <class PageBytes>
  void install_at_open(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t count,
                       PageBytes&& page_bytes) {
    for (std::uint32_t p = 0; p < count; ++p) install_page(context, gpu_scene, p, residency.assign_slot(p), page_bytes(p));
    write_tables(context, gpu_scene);
  }

  // New loads, before a frame: the newest request words (with bands at most
  // every REQUEST_FRAMES streaming frames) are planned with, or without them
  // the last planning goes on; at most `max` pages in flight. Page loads in
  // planning order (file range of the page's deflate block), then texture
  // levels.
  std::vector<LoadRequest> take_requests(std::uint32_t max);

  // The loader's results: a page's inflated bytes (decoded here), or none.
  // Bytes of the wrong length for a loading page drop its load (as a cancel).
  // Keys with bit 31 are texture levels.
  // Bytes of the wrong length for a loading page fail its load (as
  // load_failed).
  bool receive_page(std::uint32_t key, std::span<const std::uint8_t> bytes, asset::Bytes records = {});
  bool accept_page(std::uint32_t page, asset::Bytes decoded, asset::Bytes records = {});
  void cancel_load(std::uint32_t page);
  // A load failed, `why` says how (a page's key, or a texture level's): the
  // page or level may be asked for again, unless its last load failed the
  // same way. Then its stored bytes are damaged: it is never asked for again
  // and joins `damaged_loads` (true). Pages that are not loading, and keys of
  // nothing streamed, are left alone.
  bool load_failed(std::uint32_t key, std::string why);
  // A texture level's stored bytes: queued for writing when they have the
  // level's size, else the level is asked for again. Dropped (false) without
  // texture streaming or for a key of no streamed level.
  bool receive_texture_level(std::uint32_t key, std::span<const std::uint8_t> bytes);

  // Once a frame before the culls: advances the streaming clock, keeps the
  // newest read-back words for take_requests, carries out the frame's
  // installs and evictions and writes up to two arrived texture levels.
  void update(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, float dt);
  // Carries out install-step actions in order.
  void carry_out(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene,
                 std::span<const ResidencyEvent> events);

  void write_tables(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene);

  // Writes over part of an installed page; false (nothing written) unless
  // the page has a slot and [offset, offset + length) is word-aligned and
  // inside the page's bytes.
  bool overwrite_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page,
                      std::uint32_t offset, std::span<const std::uint8_t> bytes);

  StreamingStats stats() const;
  std::uint32_t page_count() const { return static_cast<std::uint32_t>(page_table.size()); }

  // ---- state ----
  std::vector<asset::PageEntry> page_table;
  std::vector<asset::PagePart> sibling_sets;
  std::vector<std::uint32_t> parent_list;
  Residency residency;
  std::vector<std::uint32_t> dirty_clusters;
  std::vector<std::uint32_t> slot_of_page;
  std::vector<vg::Cluster> cluster_records;
  // The "page requests" buffer the culls write, read back after each frame.
  feedback::PageRequests feedback;
  std::optional<std::vector<std::uint32_t>> requests_awaiting_take;
  std::optional<regions::RegionPlan> region_plan;
  std::map<std::uint32_t, PendingInstall> pending_installs;
  // How each load key's last load failed, until one succeeds.
  std::map<std::uint32_t, std::string> failed_loads;
  struct DamagedLoad {
    std::uint32_t key = 0;  // a page, or a texture level's key
    std::string why;        // how its load failed, twice
  };
  std::vector<DamagedLoad> damaged_loads;  // in the order found
  std::uint64_t data_offset = 0;
  std::uint64_t evicted = 0;
  std::uint32_t frame_counter = 0;
  std::uint32_t total_slots = 0;
  std::uint32_t frames_since_refresh = 0;
  std::uint32_t last_request_frame = 0;
  float frame_fraction = 0.0f;
  bool clear_requests = true;
  std::uint8_t kept_views_changed = 0;

  // Texture streaming, for a streamed scene with textures.
  std::optional<textures::TextureStreaming> texture_streaming;
  // Per texture, per streamed level (edge above 128), its file range.
  std::vector<ByteRange> level_ranges;
  std::uint32_t streamed_levels = 0;  // per texture
  bool textures_stored_as_blocks = false;
  std::deque<textures::ArrivedLevel> arrived_levels;
  // (texture, tier) pairs whose tier has every level, for the next upload.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> completions;
  // The "materials" buffer's records, rewritten whole when a tier changes.
  std::vector<vg::Material> host_materials;
  bool materials_dirty = false;

 private:
  explicit Streaming(Residency r) : residency(std::move(r)) {}
  void evict_page(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t page);
  const webgpu::Buffer& band_buffer(const scene::GpuScene& gpu_scene, std::uint32_t band) const;
  void write_leaf(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, std::uint32_t node,
                  std::uint32_t word) const;
  void write_arrived_levels(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene);
  std::uint64_t page_size(std::uint32_t page) const { return page_table[page].decoded_size(); }
};

}  // namespace tarnwick::render::streaming
