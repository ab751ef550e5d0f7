#pragma once
// The gold nuggets' meshes. One generic nugget (a subdivided icosahedron,
// built once per run into a single-level cluster DAG) is laid into every
// map's scene as forty display slots; a nugget of a given seed is new
// vertex data and three materials (gold, clay, rock) written over a slot.
// The slot table "nugget.slots" among the map's gameplay files says where
// each slot's vertices and materials lie in the joined scene.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/scene.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/builder/dag.h"
#include "tarnwick/builder/records.h"

namespace tarnwick::viewer::gameplay::nugget {

inline constexpr std::uint32_t NUGGET_SLOTS = 40;
inline constexpr std::string_view SLOT_TABLE_NAME = "nugget.slots";
inline constexpr std::string_view SLOT_TABLE_COMMENT = "# what nuggets are shown with (apps/viewer/src/nugget)";

// The grid every slot's vertices are stored on: it reaches 2.5 m each way.
inline constexpr float SLOT_ORIGIN = -2.5f;
inline constexpr float SLOT_STEP = 7.629511e-05f;  // 5 / 65535
inline constexpr float SLOT_UV_STEP = 1.5259022e-05f;  // 1 / 65535
inline constexpr float SLOT_RADIUS = 2.5f;
// No nugget point lies further out, so the grid never clamps one.
inline constexpr float LARGEST_RADIUS = 2.45f;
// Slots wait this far down until the gold shows something in them.
inline constexpr float PARKED_HEIGHT = -900.0f;

inline constexpr std::uint32_t SUBDIVISIONS = 4;
inline constexpr float GENERIC_RADIUS = 0.5f;
// The step on the unit sphere the normals are taken over.
inline constexpr float NORMAL_STEP = 0.035f;

// The generic nugget, shared read-only once built.
struct NuggetBase {
  builder::ClusterDag dag;
  // Per vertex of the DAG, the index of its direction.
  std::vector<std::uint32_t> corner_direction;
  // One unit vector per distinct quantised position, in first-seen order.
  std::vector<glm::vec3> directions;
};

// Builds the base (the cluster builder's jobs run on the data-parallel pool).
NuggetBase build_nugget_base();

// A run-once cell around build_nugget_base: concurrent first callers wait
// for the one build and share it. The builder's jobs run isolated, so a
// thread that waits inside the build never picks up a job that asks the
// cell again.
class NuggetBaseCell {
 public:
  const NuggetBase& get();
  std::uint32_t builds() const { return builds_.load(); }

 private:
  std::once_flag once_;
  std::optional<NuggetBase> base_;
  std::atomic<std::uint32_t> builds_{0};
};

// The run's generic nugget.
const NuggetBase& nugget_base();

// The generic mesh: 2562 vertices on a sphere of radius 0.5, 5120 triangles.
builder::SourceMesh sphere_mesh();

// What a seed makes of a nugget.
struct NuggetParams {
  std::array<float, 9> shape{};  // length, height, width, then s4 to s9
  std::uint32_t seed = 0;
  float bump = 0;
  float freq_lumps = 0;
  float ridge = 0;
  float freq_ridges = 0;
  float pit = 0;
  float freq_pits = 0;
  float clay = 0;
  float patch_level = 0;
  float vein_width = 0;
  std::uint8_t kind = 0;  // 0 plain, 1 patched, 2 dark-patched, 3 veined

  static NuggetParams from_seed(std::uint32_t seed);
};

// Value noise over `octaves` octaves, in [0, 1).
float fbm(glm::vec3 q, std::uint32_t octaves, std::uint32_t seed);

struct SurfacePoint {
  glm::vec3 position{0.0f};
  float clay = 0;
  float rock = 0;
};

// The nugget's surface in the unit direction p.
SurfacePoint surface_point(const NuggetParams& params, glm::vec3 p);

// The three materials of a nugget: gold (blended with the two after it),
// clay and rock.
std::array<asset::Material, 3> slot_materials(std::uint32_t seed);

struct SlotMesh {
  std::vector<asset::PackedVertex> vertices;  // one per vertex of the base's DAG
  std::array<asset::Material, 3> materials{};
};

// The nugget of a seed, on the slot grid. The same seed always gives the
// same bytes.
SlotMesh slot_mesh(std::uint32_t seed);
// The same over an explicit base (the tests and the benchmark use this).
SlotMesh slot_mesh(const NuggetBase& base, std::uint32_t seed);

// A vertex on the slot grid: the clay and rock shares go into u and v.
asset::PackedVertex pack_slot_vertex(glm::vec3 position, glm::vec3 normal, float clay, float rock);

// One run of a slot's vertices inside a page.
struct SlotWrite {
  std::uint32_t page = 0;
  std::uint32_t offset = 0;  // bytes into the page
  std::uint32_t first = 0;   // the run's first vertex of the DAG's vertex list
  std::uint32_t count = 0;
  friend bool operator==(const SlotWrite&, const SlotWrite&) = default;
};

// One display slot: where its vertices lie, its instance and its first
// material.
struct SlotLayout {
  std::vector<SlotWrite> runs;
  std::uint32_t instance = 0;
  std::uint32_t material = 0;
  friend bool operator==(const SlotLayout&, const SlotLayout&) = default;
};

// The slots of every file named "nugget.slots", in order. Never fails: a
// line it can't use is skipped.
std::vector<SlotLayout> read_slot_table(std::span<const asset::GameplayFile> files);

// The forty slots laid out as a scene of their own, with where each slot's
// vertices lie in that scene's pages.
struct SlotScene {
  asset::SceneFile scene;
  std::vector<SlotLayout> slots;
};
SlotScene slot_scene();
SlotScene slot_scene(const NuggetBase& base);

// Writes the slot table for slots joined after `instance_offset` instances,
// `material_offset` materials and `page_offset` root pages, replacing any
// "nugget.slots" already among the files.
void write_slot_table(std::vector<asset::GameplayFile>& files, std::span<const SlotLayout> slots,
                      std::uint32_t instance_offset, std::uint32_t material_offset, std::uint32_t page_offset);

// Joins the slots onto a map scene held whole; the error is the join's.
Expected<void, std::string> join_with_nuggets(asset::SceneFile& scene);
// Joins the slots' tables onto a map scene opened for streaming.
Expected<void, std::string> join_pages_with_nuggets(asset::SceneIndex& scene);

}  // namespace tarnwick::viewer::gameplay::nugget
