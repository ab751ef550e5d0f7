#pragma once
// The scene file container: header, deflated index, sections and the data
// blocks after the index; the whole open and the index parse.
//
// Every read is checked against the bytes left, so damaged input yields a
// SceneError and never reads outside what it was given. Inflating is always
// bounded: the index by MAX_INDEX_BYTES, a page by its expected size plus
// one byte, a collision block by its expected size.
//
// The memory an open takes for the index, whatever the file holds: its
// inflated bytes (at most MAX_INDEX_BYTES), inflated as the compressed
// index is read a stretch of 1 MiB at a time, then the decoded index
// beside the inflated bytes. An index that would take more is refused
// before it is read, or as soon as it inflates past the limit.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/asset/collision.h"
#include "tarnwick/asset/error.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"

namespace tarnwick::asset {

// Everything the inflated index holds, decoded.
struct SceneIndex {
  std::optional<SplitMarker> split;
  std::optional<CollisionTables> collision;

  std::vector<Cluster> clusters;
  std::vector<Node> nodes;
  std::vector<PagePart> parts;
  std::vector<std::uint32_t> dependencies;
  std::vector<PageEntry> pages;
  std::uint32_t inline_page_count = 0;  // pages [0, M) lie in inline_page_data
  Bytes inline_page_data;

  std::vector<Mesh> meshes;
  std::vector<Instance> instances;
  std::vector<Material> materials;
  std::vector<Light> lights;

  std::vector<GameplayFile> gameplay_files;
  std::vector<SceneEntity> entities;

  std::vector<TextureLevels> texture_layers;  // the inline (small) levels
  std::vector<std::uint64_t> large_level_offsets;

  std::vector<BoneList> bone_lists;
  std::vector<Skeleton> skeletons;
  std::vector<std::uint32_t> skins;           // per skin its skeleton
  std::vector<std::uint32_t> instance_skins;  // per instance its skin, or NO_SKIN
  std::vector<Clip> clips;
  GlowMaps glow;
  Cards cards;
  std::optional<Sea> sea;
  std::optional<Ponds> ponds;

  std::optional<StartingView> starting_view;
  std::uint32_t hierarchy_depth = 0;
  std::uint64_t source_triangles = 0;
  std::uint64_t unique_triangles = 0;
  std::uint64_t data_start = 0;
  std::uint32_t texture_edge = 0;
  bool block_compressed = false;

  // The cluster count C: the records held, or in a split file those kept outside.
  std::uint64_t cluster_count() const { return split ? split->clusters_outside : clusters.size(); }
  // L: how many of a texture layer's levels are large (edge above 128).
  std::uint32_t large_level_count() const;

  friend bool operator==(const SceneIndex&, const SceneIndex&) = default;
};

// The first scene's counts before a join: where the second's begin.
struct JoinBases {
  std::uint32_t instance_base = 0;
  std::uint32_t mesh_base = 0;
  std::uint32_t material_base = 0;
  std::uint32_t skin_base = 0;
  std::uint32_t texture_layer_base = 0;
  friend bool operator==(const JoinBases&, const JoinBases&) = default;
};

// A scene opened whole: the index, every stored page decoded, every large
// texture level and the decoded collision.
struct SceneFile {
  SceneIndex index;
  std::vector<Bytes> pages;                  // entry k is page M + k
  std::vector<TextureLevels> texture_levels;  // per layer its large levels
  std::optional<SceneCollision> collision_shapes;

  friend bool operator==(const SceneFile&, const SceneFile&) = default;
};

namespace file {

inline constexpr std::size_t HEADER_SIZE = 32;
inline constexpr char MAGIC[8] = {'T', 'A', 'R', 'N', 'W', 'I', 'C', 'K'};

// The largest index accepted, inflated or compressed. The header gives only
// the compressed length, and deflate inflates up to 1032 times that, so a
// damaged or hostile index could otherwise ask for any amount of memory: a
// 1 MB file for a gigabyte. A map's index holds its tables (about a
// hundredth of its file) and its small texture levels (under 70 MiB for 256
// layers), so this leaves room for maps of several gigabytes.
inline constexpr std::size_t MAX_INDEX_BYTES = std::size_t{256} << 20;

// Texture levels with an edge above this lie after the index.
inline constexpr std::uint32_t INLINE_TEXTURE_EDGE = 128;

struct Header {
  std::uint32_t version = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
  std::uint64_t data_start() const { return index_offset + index_length; }
};

// Checks the header against a file of `file_length` bytes (magic, length,
// version, the index within the file) before anything is allocated for
// the index. `head` is the file's first bytes (all of them when shorter
// than the header).
Expected<Header, SceneError> read_header(std::span<const std::uint8_t> head, std::uint64_t file_length);

// A scene file as the opens read it: its length, and one stretch of it at a
// time. Only the header, the index and the blocks the index names are asked
// for, so whatever a file holds past them is never read.
class SceneBytes {
 public:
  virtual ~SceneBytes() = default;
  virtual std::uint64_t length() const = 0;
  // The `count` bytes at `offset`, a stretch that lies within the length;
  // they stay valid until the next read. None when they can't be read (the
  // open is then Truncated; a source that failed for another reason keeps
  // that reason for its caller).
  virtual std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) = 0;
};

// A file's bytes already in memory.
class HeldSceneBytes final : public SceneBytes {
 public:
  explicit HeldSceneBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::optional<std::span<const std::uint8_t>> read(std::uint64_t offset, std::uint64_t count) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The whole open: the header, the index and every block the index names.
Expected<SceneFile, SceneError> read_scene(SceneBytes& file);
Expected<SceneFile, SceneError> read_scene(std::span<const std::uint8_t> file);

// Header and index only: what a streamed open sees. A file split for
// browsers is refused with SplitForBrowsers.
Expected<SceneIndex, SceneError> read_index(SceneBytes& file);
Expected<SceneIndex, SceneError> read_index(std::span<const std::uint8_t> file);

// Where the bytes an index names end in its file: the end of the index, or
// of the stored page, large texture level or collision block that lies
// furthest. A file longer than this holds bytes no open reads.
std::uint64_t named_end(const SceneIndex& index);

// The inflated index in; data_start = index offset + index length.
// Does not refuse split files: that is the caller's.
Expected<SceneIndex, SceneError> parse_index(std::span<const std::uint8_t> index, std::uint64_t data_start);

// Inflates one raw deflate block into a buffer that grows as it needs,
// from a first guess of at most 16 MiB. Output longer than `limit`, or any
// decoder failure, is Damaged; the caller says where.
Expected<Bytes, SceneError> inflate(std::span<const std::uint8_t> block, std::size_t limit = MAX_INDEX_BYTES);

// Inflates a block into at most `limit` bytes (allocated up front): `ok`
// with the bytes; or not `ok`, with `too_long` set when the block would
// inflate to more than `limit` and clear when it is damaged.
struct BoundedInflate {
  Bytes bytes;
  bool ok = false;
  bool too_long = false;
};
BoundedInflate inflate_bounded(std::span<const std::uint8_t> block, std::size_t limit);

// Reads page `page` (M or above) from its deflate block: inflates it (into
// at most its decoded size plus one byte), checks the length (BadPages) and
// decodes its vertex block. A block that does not inflate is Damaged, at
// the page's bytes in the file.
Expected<Bytes, SceneError> read_entry(const SceneIndex& index, std::uint32_t page,
                                       std::span<const std::uint8_t> block);

// A copy of a page's inflated bytes with its first vertex_count * 12 bytes
// turned from byte planes of zigzag deltas into PackedVertex records; the
// rest is copied. Nothing is decoded when the bytes are too short.
Bytes decode_page_vertices(std::span<const std::uint8_t> bytes, const PageEntry& entry);

// The inverse of decode_page_vertices (what a file's writer does).
Bytes encode_page_vertices(std::span<const std::uint8_t> decoded, const PageEntry& entry);

// ---------------------------------------------------------------- sections

std::uint32_t section_tag(std::string_view four_chars);

inline constexpr std::string_view TAG_SEA = "SEA ";
inline constexpr std::string_view TAG_POND = "POND";
inline constexpr std::string_view TAG_CARD = "CARD";
inline constexpr std::string_view TAG_SRCE = "SRCE";
inline constexpr std::string_view TAG_GAME = "GAME";
inline constexpr std::string_view TAG_COLL = "COLL";
inline constexpr std::string_view TAG_SKIN = "SKIN";
inline constexpr std::string_view TAG_CLIP = "CLIP";
inline constexpr std::string_view TAG_EXTP = "EXTP";
inline constexpr std::string_view TAG_GLOW = "GLOW";

// The "SKIN" section as stored, before it is joined into the meshes.
struct SkinSection {
  std::vector<BoneList> bone_lists;
  std::vector<std::int32_t> skin_offsets;  // per mesh, NO_SKIN_OFFSET when not skinned
  std::vector<Skeleton> skeletons;
  std::vector<std::uint32_t> skins;
  std::vector<std::uint32_t> instance_skins;
};

// Each section decoder takes the section's bytes and yields only its own
// error variant ("SEA " shorter than 4 bytes is Truncated).
Expected<Sea, SceneError> decode_sea(std::span<const std::uint8_t> section);
Expected<Ponds, SceneError> decode_ponds(std::span<const std::uint8_t> section);
Expected<Cards, SceneError> decode_cards(std::span<const std::uint8_t> section);
Expected<std::vector<SceneEntity>, SceneError> decode_entities(std::span<const std::uint8_t> section,
                                                               std::uint64_t instance_count);
Expected<std::vector<GameplayFile>, SceneError> decode_gameplay(std::span<const std::uint8_t> section);
Expected<SkinSection, SceneError> decode_skin(std::span<const std::uint8_t> section);
Expected<std::vector<Clip>, SceneError> decode_clips(std::span<const std::uint8_t> section);
Expected<GlowMaps, SceneError> decode_glow(std::span<const std::uint8_t> section);
Expected<SplitMarker, SceneError> decode_split(std::span<const std::uint8_t> section);

// Texture map level sizes for an edge of `edge` texels.
std::uint64_t colour_level_size(std::uint32_t edge, bool block_compressed);
std::uint64_t normal_level_size(std::uint32_t edge, bool block_compressed);

// ------------------------------------------------------------- shared file

enum class SharedKind : std::uint8_t { Mesh, Texture };

// The lend list: (kind, name) to number; a later line replaces an earlier one.
using SharedList = std::map<std::pair<SharedKind, std::string>, std::uint32_t>;

inline constexpr std::string_view SHARED_FILE_NAME = "shared.tarnwick";
inline constexpr std::string_view SHARED_BORROWS = "shared.borrows";
inline constexpr std::string_view SHARED_LENDS = "shared.lends";
inline constexpr std::string_view SHARED_MISMATCH =
    "the first was baked beside another file of what is shared than this one: bake both again, or fetch both";

// One well-formed line of a lend or borrow list, or nothing.
struct SharedLine {
  SharedKind kind;
  std::uint32_t number;
  std::string name;
};
std::optional<SharedLine> parse_shared_line(std::string_view line);

SharedList parse_shared_list(std::string_view text);

// Points the joined index's placeholder meshes and borrowing materials at
// what the shared file lends. The only failure is SHARED_MISMATCH; changes
// made by earlier lines then stay (the caller drops the index).
Expected<void, std::string> resolve_borrows(SceneIndex& joined, std::string_view borrows, std::string_view lends,
                                            const JoinBases& bases);

}  // namespace file

}  // namespace tarnwick::asset
