#pragma once
// Test support: writes scene and shared files from in-code descriptions, and
// damages them on purpose. Not part of the program, which only reads scenes.
//
// A description is a SceneFile: its index (decoded tables and sections), the
// decoded bytes of its stored pages, its large texture levels and its
// decoded collision. write_scene lays the data blocks out after the index
// and fills in every block offset and length, so that reading the bytes
// back gives the description exactly:
//
//   SceneFile scene;
//   auto mesh = testing::add_mesh(scene, testing::quad_mesh());
//   auto material = testing::add_material(scene);
//   testing::add_instance(scene, mesh, material);
//   Bytes bytes = testing::write_scene(scene);
//   auto opened = file::read_scene(bytes);  // *opened == scene

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/asset/file.h"

namespace tarnwick::asset::testing {

// ------------------------------------------------------------- descriptions

struct TestVertex {
  std::array<std::uint16_t, 3> grid{};     // position on the mesh's quantisation grid
  std::array<float, 3> normal{0, 1, 0};    // unit normal, packed with encode_normal
  std::array<std::uint16_t, 2> uv{};       // texture coordinate on its grid
};

struct TestCluster {
  std::vector<TestVertex> vertices;                     // at most 255
  std::vector<std::array<std::uint8_t, 3>> triangles;   // at most 255
  std::int32_t level = 0;
  std::vector<std::uint32_t> depends_on;  // coarser clusters of the same mesh, by their number in it
};

// The clusters that share one page.
struct TestPage {
  std::vector<TestCluster> clusters;
};

struct TestMesh {
  std::vector<TestPage> pages;
  std::array<float, 3> quant_origin{};
  float quant_step = 1.0f / 1024.0f;
  std::array<float, 2> uv_origin{};
  std::array<float, 2> uv_step{1.0f / 4096.0f, 1.0f / 4096.0f};
};

// A one-page, one-cluster quad (two triangles) at grid offset `at`.
TestMesh quad_mesh(std::uint16_t at = 0);

// A mesh of `page_count` pages, each of `clusters_per_page` small clusters;
// the clusters of page k depend on the first cluster of page k - 1 and
// have level page_count - 1 - k (coarse pages first). `seed` varies the
// vertex values.
TestMesh grid_mesh(std::uint32_t page_count, std::uint32_t clusters_per_page, std::uint32_t seed = 0);

// Adds the mesh: one leaf node and one part per cluster (under one
// interior root node when it has several), its pages appended to the page
// table. Inline pages must all be added before the first stored page.
// Returns the mesh number.
std::uint32_t add_mesh(SceneFile& scene, const TestMesh& mesh, bool inline_pages = false);

std::uint32_t add_material(SceneFile& scene, std::int32_t texture_layer = -1, std::uint32_t glow_number = 0);

std::array<float, 16> translation(float x, float y, float z);

std::uint32_t add_instance(SceneFile& scene, std::uint32_t mesh, std::uint32_t material,
                           const std::array<float, 16>& transform = translation(0, 0, 0));

// Sets the texture edge and storage, if not set yet, and adds one layer
// whose levels are filled with a pattern from `seed`: the small levels in
// the index, the large ones (edge above 128) after it. Returns its number.
std::uint32_t add_texture_layer(SceneFile& scene, std::uint32_t edge, bool block_compressed, std::uint8_t seed = 1);

// One glow map of the given edge (a multiple of 4), all its levels.
std::vector<Bytes> glow_map(std::uint32_t edge, std::uint8_t seed = 1);

// A card image of width x height texels, both chains.
CardImage card_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 1);

// A convex box of eight points, or a triangle mesh of one square.
CollisionShape box_shape(float half_size);
CollisionShape square_shape(float half_size);

// ----------------------------------------------------------------- writing

// Ways to damage a file on purpose.
struct WriteOptions {
  std::array<char, 8> magic = {'T', 'A', 'R', 'N', 'W', 'I', 'C', 'K'};
  std::uint32_t version = SCENE_FILE_VERSION;
  std::optional<std::uint32_t> block_compressed_word;  // written in place of the flag
  std::vector<std::pair<std::string, Bytes>> extra_sections;  // after the scene's own
  Bytes index_tail;                           // raw bytes after the sections
  std::optional<std::size_t> index_cut;       // keep this many bytes of the inflated index
  std::map<std::uint32_t, Bytes> page_blocks;  // page number to its block, in place of the real one
  std::map<std::size_t, Bytes> collision_blocks;  // block number to its block
  std::int64_t index_length_delta = 0;        // added to the header's index length
  std::optional<std::size_t> file_cut;        // keep this many bytes of the file
  // Keep every block offset and length of the description as it is.
  bool keep_block_fields = false;
};

// Writes the scene: header, deflated index, then the stored pages, the
// large texture levels and the collision blocks. Fills in the
// description's block offsets and lengths (page table, large-level
// offsets, collision tables, which it builds from collision_shapes when
// those are given), unless told to keep them.
Bytes write_scene(SceneFile& scene, const WriteOptions& options = {});

// The inflated index of a scene, as write_scene writes it (its block
// fields as they are).
Bytes encode_index(const SceneIndex& index, const WriteOptions& options = {});

// A file of a header and an already-built inflated index, with `data`
// after the index.
Bytes assemble(std::span<const std::uint8_t> inflated_index, std::span<const std::uint8_t> data = {},
               const WriteOptions& options = {});

// A file of a header and an index already deflated, with `data` after it.
Bytes assemble_deflated(std::span<const std::uint8_t> deflated_index, std::span<const std::uint8_t> data = {},
                        const WriteOptions& options = {});

Bytes deflate_raw(std::span<const std::uint8_t> bytes);

// A raw deflate stream that inflates to `count` zero bytes (at least one),
// made without holding them: 13 bits for every 258 bytes, so a gigabyte
// takes under 7 MB. Then `tail`, if given, as literals in the same block.
Bytes deflated_zeros(std::uint64_t count, std::span<const std::uint8_t> tail = {});

// A stored page's block: its vertex block delta-coded into byte planes, deflated.
Bytes page_block(std::span<const std::uint8_t> decoded, const PageEntry& entry);

// ----------------------------------------------------------- section bytes

Bytes encode_sea(const Sea& sea);
Bytes encode_ponds(const Ponds& ponds);
Bytes encode_cards(const Cards& cards);
Bytes encode_entities(const std::vector<SceneEntity>& entities);
Bytes encode_gameplay(const std::vector<GameplayFile>& files);
Bytes encode_skin(const file::SkinSection& skin);
Bytes encode_clips(const std::vector<Clip>& clips);
Bytes encode_glow(const GlowMaps& glow);
Bytes encode_split(const SplitMarker& split);
Bytes encode_collision(const CollisionTables& tables);

// The "SKIN" section of an index, its skin offsets taken from the meshes.
file::SkinSection skin_section(const SceneIndex& index);

// The bytes of a scene's page `page`, inline in the index or after it.
Bytes page_bytes(const SceneFile& file, std::uint32_t page);

}  // namespace tarnwick::asset::testing
