#pragma once
// The records of a scene file as they lie in its index (little-endian,
// packed), their decoded forms, and the two encoders of the page format.
//
// Records that the GPU uploads unchanged (Cluster, Node, Material, Light,
// PackedVertex) keep their file layout here, so a table of them can be
// copied byte for byte into a buffer.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::asset {

static_assert(std::endian::native == std::endian::little,
              "scene records are read by copying little-endian bytes");

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- geometry

inline constexpr std::uint32_t CLUSTER_CHILDREN_MISSING = 0x10000;

// One cluster, as uploaded. `counts`: vertex count (bits 0-7), triangle
// count (bits 8-15), CLUSTER_CHILDREN_MISSING, bits 24-31 free for the
// builder's texture density code.
struct Cluster {
  std::array<float, 3> center{};
  float radius = 0;
  std::array<float, 3> lod_center{};
  float lod_radius = 0;
  float lod_error = 0;
  std::uint32_t vertex_offset = 0;    // words from the start of its page
  std::uint32_t triangle_offset = 0;  // words from the start of its page's word block
  std::uint32_t counts = 0;

  std::uint32_t vertex_count() const { return counts & 0xFF; }
  std::uint32_t triangle_count() const { return (counts >> 8) & 0xFF; }
  friend bool operator==(const Cluster&, const Cluster&) = default;
};
static_assert(sizeof(Cluster) == 48);
static_assert(offsetof(Cluster, lod_center) == 16);
static_assert(offsetof(Cluster, lod_error) == 32);
static_assert(offsetof(Cluster, vertex_offset) == 36);
static_assert(offsetof(Cluster, triangle_offset) == 40);
static_assert(offsetof(Cluster, counts) == 44);

inline constexpr std::uint32_t NODE_PAGE_MASK = 0x3fffffff;
inline constexpr std::uint32_t NODE_INSTALLED = 0x40000000;
inline constexpr std::uint32_t NODE_LEAF = 0x80000000;

// One node of a mesh's bounding hierarchy, as uploaded. An interior node
// has is_leaf 0 and `first` its first child node; a leaf's `first` is its
// first cluster and the low 30 bits of is_leaf the page of its part.
struct Node {
  std::array<float, 3> center{};
  float radius = 0;
  std::array<float, 3> lod_center{};
  float lod_radius = 0;
  float max_parent_error = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t is_leaf = 0;
  friend bool operator==(const Node&, const Node&) = default;
};
static_assert(sizeof(Node) == 48);
static_assert(offsetof(Node, max_parent_error) == 32);
static_assert(offsetof(Node, first) == 36);
static_assert(offsetof(Node, count) == 40);
static_assert(offsetof(Node, is_leaf) == 44);

// One run of consecutive clusters that lies in one page.
struct PagePart {
  std::uint32_t first_cluster = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t first_dependency = 0;
  std::uint32_t dependency_count = 0;
  std::int32_t level = 0;  // 0 the finest, -1 none
  std::uint32_t node = 0;  // the leaf Node standing for this part
  std::uint32_t page = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const PagePart&, const PagePart&) = default;
};
static_assert(sizeof(PagePart) == 32);
static_assert(offsetof(PagePart, level) == 16);
static_assert(offsetof(PagePart, node) == 20);
static_assert(offsetof(PagePart, page) == 24);

// One page of the page table. Decoded size: vertex_count * 12 + word_count * 4.
struct PageEntry {
  std::uint64_t block_offset = 0;  // from the data start; unused for inline pages
  std::uint32_t block_length = 0;  // compressed
  std::uint32_t vertex_count = 0;  // 12-byte units of the vertex block (skins included)
  std::uint32_t word_count = 0;    // 32-bit words of the word block
  std::uint32_t first_part = 0;
  std::uint32_t part_count = 0;
  std::uint32_t reserved = 0;

  std::uint64_t decoded_size() const {
    return std::uint64_t{vertex_count} * 12 + std::uint64_t{word_count} * 4;
  }
  friend bool operator==(const PageEntry&, const PageEntry&) = default;
};
static_assert(sizeof(PageEntry) == 32);
static_assert(offsetof(PageEntry, block_length) == 8);
static_assert(offsetof(PageEntry, vertex_count) == 12);
static_assert(offsetof(PageEntry, word_count) == 16);
static_assert(offsetof(PageEntry, first_part) == 20);
static_assert(offsetof(PageEntry, part_count) == 24);

// The largest decoded page: one 128 KiB pool slot.
inline constexpr std::uint64_t PAGE_SLOT_BYTES = 0x20000;

// One vertex of a decoded page: a = x | y << 16, b = z | n << 16,
// c = u | v << 16 (grid positions, octahedral normal, grid texture coordinates).
struct PackedVertex {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;

  static PackedVertex make(std::uint16_t x, std::uint16_t y, std::uint16_t z, std::uint16_t normal,
                           std::uint16_t u, std::uint16_t v) {
    return {std::uint32_t{x} | std::uint32_t{y} << 16, std::uint32_t{z} | std::uint32_t{normal} << 16,
            std::uint32_t{u} | std::uint32_t{v} << 16};
  }
  std::uint16_t x() const { return static_cast<std::uint16_t>(a); }
  std::uint16_t y() const { return static_cast<std::uint16_t>(a >> 16); }
  std::uint16_t z() const { return static_cast<std::uint16_t>(b); }
  std::uint16_t normal() const { return static_cast<std::uint16_t>(b >> 16); }
  std::uint16_t u() const { return static_cast<std::uint16_t>(c); }
  std::uint16_t v() const { return static_cast<std::uint16_t>(c >> 16); }
  friend bool operator==(const PackedVertex&, const PackedVertex&) = default;
};
static_assert(sizeof(PackedVertex) == 12);

// ------------------------------------------------------ meshes and instances

// A mesh as stored (36 bytes in the index).
struct SceneMesh {
  std::int32_t root_node = -1;  // -1: no hierarchy
  std::array<float, 3> quant_origin{};
  float quant_step = 0;
  std::array<float, 2> uv_origin{};
  std::array<float, 2> uv_step{};
  friend bool operator==(const SceneMesh&, const SceneMesh&) = default;
};
static_assert(sizeof(SceneMesh) == 36);
static_assert(offsetof(SceneMesh, quant_step) == 16);
static_assert(offsetof(SceneMesh, uv_origin) == 20);
static_assert(offsetof(SceneMesh, uv_step) == 28);

// A mesh decoded: the skin offset comes from the "SKIN" section.
struct Mesh {
  std::optional<std::uint32_t> root_node;
  std::optional<std::int32_t> skin_offset;
  std::array<float, 3> quant_origin{};
  float quant_step = 0;
  std::array<float, 2> uv_origin{};
  std::array<float, 2> uv_step{};
  friend bool operator==(const Mesh&, const Mesh&) = default;
};

// A placed mesh as stored (72 bytes in the index).
struct SceneInstance {
  std::uint32_t mesh = 0;
  std::uint32_t material = 0;
  std::array<float, 16> transform{};  // mesh to world, column-major
  friend bool operator==(const SceneInstance&, const SceneInstance&) = default;
};
static_assert(sizeof(SceneInstance) == 72);
static_assert(offsetof(SceneInstance, transform) == 8);

// A placed mesh decoded: the transform first.
struct Instance {
  std::array<float, 16> transform{};
  std::uint32_t mesh = 0;
  std::uint32_t material = 0;
  friend bool operator==(const Instance&, const Instance&) = default;
};

inline constexpr std::uint32_t MATERIAL_TWO_SIDED = 1;
inline constexpr std::uint32_t MATERIAL_FOLIAGE = 2;
inline constexpr std::uint32_t MATERIAL_MASKED = 4;
inline constexpr std::uint32_t MATERIAL_SWAYS = 8;
inline constexpr std::uint32_t MATERIAL_TREE = 16;  // with MATERIAL_SWAYS
inline constexpr std::uint32_t MATERIAL_BLENDS = 32;
// Bits 16-31 of `flags`: the material's glow map number plus one (0: none).
inline constexpr std::uint32_t MATERIAL_GLOW_SHIFT = 16;

// The GPU material record, stored as uploaded.
struct Material {
  std::array<float, 4> base_color{};
  std::array<float, 3> emissive{};
  std::uint32_t flags = 0;
  float roughness = 0;
  float metallic = 0;
  float uv_scale = 0;
  float normal_strength = 0;
  std::int32_t texture_layer = -1;  // negative: no texture
  float macro_variation = 0;
  std::uint32_t texture_tier = 0;  // rewritten when the GPU scene is built
  std::uint32_t texture_slot = 0;

  std::uint32_t glow_number() const { return flags >> MATERIAL_GLOW_SHIFT; }
  friend bool operator==(const Material&, const Material&) = default;
};
static_assert(sizeof(Material) == 64);
static_assert(offsetof(Material, emissive) == 16);
static_assert(offsetof(Material, flags) == 28);
static_assert(offsetof(Material, roughness) == 32);
static_assert(offsetof(Material, normal_strength) == 44);
static_assert(offsetof(Material, texture_layer) == 48);
static_assert(offsetof(Material, macro_variation) == 52);
static_assert(offsetof(Material, texture_tier) == 56);
static_assert(offsetof(Material, texture_slot) == 60);

// The GPU point light, stored as uploaded.
struct Light {
  std::array<float, 3> position{};
  float range = 0;
  std::array<float, 3> intensity{};
  std::uint32_t padding = 0;
  friend bool operator==(const Light&, const Light&) = default;
};
static_assert(sizeof(Light) == 32);
static_assert(offsetof(Light, intensity) == 16);

// ------------------------------------------------------------------ textures

// One material texture layer: its three maps' levels, largest first.
struct TextureLevels {
  std::vector<Bytes> colour;
  std::vector<Bytes> normal;
  std::vector<Bytes> data;
  friend bool operator==(const TextureLevels&, const TextureLevels&) = default;
};

// The starting view of the scene block: position, then yaw and pitch (radians).
struct StartingView {
  std::array<float, 3> position{};
  float yaw = 0;
  float pitch = 0;
  friend bool operator==(const StartingView&, const StartingView&) = default;
};

// ------------------------------------------------------------------ sections

// "EXTP": a file split for browsers keeps these outside its index.
struct SplitMarker {
  std::uint64_t clusters_outside = 0;
  std::uint64_t inline_page_bytes_outside = 0;
  friend bool operator==(const SplitMarker&, const SplitMarker&) = default;
};

// "SEA "
struct Sea {
  float level = 0;
  std::string description;
  friend bool operator==(const Sea&, const Sea&) = default;
};

// "POND": a rectangle of still water and its surface height.
struct Pond {
  float x0 = 0, z0 = 0, x1 = 0, z1 = 0, level = 0;
  friend bool operator==(const Pond&, const Pond&) = default;
};
static_assert(sizeof(Pond) == 20);

struct Ponds {
  std::vector<Pond> ponds;
  std::string description;
  friend bool operator==(const Ponds&, const Ponds&) = default;
};

// "CARD"
struct CardVertex {
  std::array<float, 3> position{};
  std::array<float, 2> uv{};
  friend bool operator==(const CardVertex&, const CardVertex&) = default;
};
static_assert(sizeof(CardVertex) == 20);

struct Card {
  std::uint32_t first_vertex = 0;
  std::uint32_t vertex_count = 0;  // three a triangle
  std::uint32_t image = 0;
  float opacity = 0;
  std::array<float, 3> emissive{};
  friend bool operator==(const Card&, const Card&) = default;
};
static_assert(sizeof(Card) == 28);

struct CardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Bytes> colour_levels;  // 16-byte blocks, largest first
  std::vector<Bytes> glow_levels;
  friend bool operator==(const CardImage&, const CardImage&) = default;
};

struct Cards {
  std::vector<CardVertex> vertices;
  std::vector<Card> cards;
  std::vector<CardImage> images;
  bool empty() const { return vertices.empty() && cards.empty() && images.empty(); }
  friend bool operator==(const Cards&, const Cards&) = default;
};

// "SRCE": one entity of the scene, owning instances [first_instance, end_instance).
struct SceneEntity {
  std::uint32_t first_instance = 0;
  std::uint32_t end_instance = 0;
  std::array<float, 16> values{};
  std::string name;
  friend bool operator==(const SceneEntity&, const SceneEntity&) = default;
};

// "GAME": one gameplay text file.
struct GameplayFile {
  std::string name;
  std::string text;
  friend bool operator==(const GameplayFile&, const GameplayFile&) = default;
};

// "SKIN": sixteen bone numbers, a byte each, four to a word, low byte first.
struct BoneList {
  std::array<std::uint32_t, 4> words{};
  friend bool operator==(const BoneList&, const BoneList&) = default;
};
static_assert(sizeof(BoneList) == 16);

// The skin offset list's entry for a mesh that is not skinned.
inline constexpr std::int32_t NO_SKIN_OFFSET = INT32_MIN;
inline constexpr std::uint32_t NO_SKIN = 0xFFFFFFFF;

// One joint; the values after `parent` are kept exactly as stored.
struct Joint {
  std::string name;
  std::int32_t parent = -1;  // -1 a root, else an earlier joint
  std::array<float, 3> translation{};
  std::array<float, 4> rotation{};
  std::array<float, 16> matrix{};  // column-major
  std::array<float, 3> scale{};
  std::uint32_t word = 0;
  friend bool operator==(const Joint&, const Joint&) = default;
};

inline constexpr std::uint32_t MAX_JOINTS = 256;

struct Skeleton {
  std::vector<Joint> joints;
  friend bool operator==(const Skeleton&, const Skeleton&) = default;
};

// "CLIP"
struct ClipTrack {
  std::uint32_t first_rotation_key = 0;
  std::uint32_t rotation_key_count = 0;
  std::uint32_t first_translation_key = 0;
  std::uint32_t translation_key_count = 0;
  std::array<float, 3> translation_min{};
  std::array<float, 3> translation_max{};
  friend bool operator==(const ClipTrack&, const ClipTrack&) = default;
};
static_assert(sizeof(ClipTrack) == 40);
static_assert(offsetof(ClipTrack, translation_min) == 16);

using ClipKey = std::array<std::uint16_t, 3>;
static_assert(sizeof(ClipKey) == 6);

struct Clip {
  std::string name;
  std::uint32_t skeleton = 0;
  std::uint32_t frames = 0;  // 1/30 s apart
  std::uint32_t loops = 0;   // non-zero: the clip repeats
  std::vector<ClipTrack> tracks;
  std::vector<ClipKey> rotation_keys;
  std::vector<ClipKey> translation_keys;

  bool looping() const { return loops != 0; }
  friend bool operator==(const Clip&, const Clip&) = default;
};

// "GLOW": emissive maps of 16-byte blocks, all of one edge.
struct GlowMaps {
  std::uint32_t edge = 0;
  std::vector<std::vector<Bytes>> maps;  // per map its levels, largest first
  friend bool operator==(const GlowMaps&, const GlowMaps&) = default;
};

// ------------------------------------------------------------------ encoders

namespace scene {

// Packs a unit normal into the 16-bit octahedral code of a PackedVertex:
// low byte the first coordinate, high byte the second (signed, /127).
std::uint16_t encode_normal(std::array<float, 3> normal);

// Decodes an octahedral code back to a unit normal.
std::array<float, 3> decode_normal(std::uint16_t code);

// Appends the values' low 24 bits, three bytes each end to end, as
// little-endian words; n values append ceil(3n / 4) words.
void push_u24_words(const std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& words);

}  // namespace scene

}  // namespace tarnwick::asset
