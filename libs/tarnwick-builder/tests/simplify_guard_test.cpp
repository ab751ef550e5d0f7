// Regression guard for the simplifier's speed work: the output of the
// simplifier and of the whole DAG build on generated meshes is hashed and
// compared with hashes recorded from the implementation before it was tuned.
// The numbers are not derived from first principles; they pin down existing
// behaviour, so any change to the collapse order shows up here.

#include <gtest/gtest.h>
#include <tarnwick/builder/dag.h>
#include <tarnwick/builder/simplify.h>

#include <cstring>
#include <functional>
#include <string>

#include "checks.h"
#include "meshes.h"

namespace tarnwick::builder {
namespace {

using namespace fixtures;

struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
};

std::uint64_t hash_results(const std::vector<simplify::SimplifyResult>& results) {
  Fnv f;
  for (const auto& r : results) {
    const std::uint64_t n = r.triangles.size();
    f.bytes(&n, 8);
    for (const BuildTriangle& t : r.triangles)
      for (const Corner& c : t.corners) {
        f.bytes(&c.position, 4);
        f.bytes(&c.attribute, 4);
      }
    f.bytes(&r.error, 4);
  }
  return f.h;
}

struct SimplifyCase {
  std::string name;
  std::function<std::pair<SourceMesh, std::optional<std::vector<std::uint64_t>>>()> make;
  bool lock_every_third;
  std::uint64_t expected;
};

TEST(SimplifierGuard, OutputMatchesTheRecordedHashes) {
  const SimplifyCase cases[] = {
      {"icosphere4", [] { return unskinned(icosphere(4)); }, false, 18383392030700645962ull},
      {"noisy_grid", [] { return unskinned(grid_plane(70, 0.3f)); }, false, 596923263601898429ull},
      {"seamed_torus", [] { return unskinned(torus(40, 20, 2.0f, 0.5f, true)); }, false, 8781431008573865384ull},
      {"uv_sphere_locked", [] { return unskinned(uv_sphere(30, 48)); }, true, 3739841324651516522ull},
      {"skinned_cylinder",
       [] {
         auto [m, s] = skinned_cylinder(30, 24);
         return std::pair{std::move(m), std::optional<std::vector<std::uint64_t>>{std::move(s)}};
       },
       false, 2388950055431783994ull},
      {"flat_shaded", [] { return unskinned(flat_shaded(icosphere(3))); }, false, 16671011239520303450ull},
  };
  for (const SimplifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mesh, skin] = c.make();
    std::optional<std::span<const std::uint64_t>> words;
    if (skin) words = std::span<const std::uint64_t>(*skin);
    const WeldedMesh w = dag::weld_mesh(mesh, words, 0.0f);
    std::vector<std::uint8_t> locks(w.positions.size(), 0);
    if (c.lock_every_third)
      for (std::size_t i = 0; i < locks.size(); i += 3) locks[i] = 1;
    const std::uint64_t n = w.triangles.size();
    const std::uint64_t targets[] = {n / 2, n * 3 / 4, n / 10, 0};
    simplify::SkinInput s;
    if (w.skin) s = simplify::SkinInput{&*w.skin, 0.5f};
    const auto results = simplify::simplify_to_targets(w.triangles, w.positions, w.attributes, s, targets, locks);
    EXPECT_EQ(hash_results(results), c.expected) << c.name;
  }
}

TEST(SimplifierGuard, DagBytesMatchTheRecordedHashes) {
  struct Case {
    std::string name;
    std::function<std::pair<SourceMesh, std::optional<std::vector<std::uint64_t>>>()> make;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"icosphere5", [] { return unskinned(icosphere(5)); }, 17923453360893385928ull},
      {"noisy_grid", [] { return unskinned(grid_plane(80, 0.3f)); }, 10129988389558476740ull},
      {"torus", [] { return unskinned(torus(48, 24)); }, 8841478258163511339ull},
      {"seamed_uv_sphere", [] { return unskinned(uv_sphere(40, 64)); }, 9889173838761760211ull},
      {"skinned_cylinder",
       [] {
         auto [m, s] = skinned_cylinder(40, 32);
         return std::pair{std::move(m), std::optional<std::vector<std::uint64_t>>{std::move(s)}};
       },
       141311647764749803ull},
      {"flat_shaded", [] { return unskinned(flat_shaded(icosphere(3))); }, 5044057254586526181ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mesh, skin] = c.make();
    std::optional<std::span<const std::uint64_t>> words;
    if (skin) words = std::span<const std::uint64_t>(*skin);
    const std::vector<std::uint8_t> bytes = dag_bytes(dag::build_cluster_dag(mesh, words, multi_level()));
    Fnv f;
    f.bytes(bytes.data(), bytes.size());
    EXPECT_EQ(f.h, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::builder
