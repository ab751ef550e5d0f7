// Overwrites words of a small, well-formed inflated index (its page tables,
// hierarchy and scene block lie at the front) and parses it. The input is
// a list of (word number, value) pairs, 8 bytes each. An index that parses
// must hold what culling and streaming take on trust, alone and joined onto
// another scene: pages numbered coarse to fine, each part in the run of the
// page it names, a hierarchy no deeper than its nodes whose children and
// clusters lie in their tables.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"

using namespace tarnwick::asset;

namespace {

const Bytes& clean_index() {
  static const Bytes index = [] {
    SceneFile s;
    const auto rocks = testing::add_mesh(s, testing::grid_mesh(2, 2), true);
    const auto hill = testing::add_mesh(s, testing::grid_mesh(3, 2, 4));
    const auto quad = testing::add_mesh(s, testing::quad_mesh());
    const auto material = testing::add_material(s);
    for (auto mesh : {rocks, hill, quad}) testing::add_instance(s, mesh, material);
    return testing::encode_index(s.index);
  }();
  return index;
}

void check(const SceneIndex& x) {
  if (x.hierarchy_depth > std::max<std::size_t>(x.nodes.size(), 1)) __builtin_trap();
  for (const Node& n : x.nodes)
    if (std::uint64_t{n.first} + n.count > (n.is_leaf == 0 ? x.nodes.size() : x.cluster_count())) __builtin_trap();
  const auto dependencies = paged::page_dependencies(x);
  for (std::size_t p = 0; p < dependencies.size(); ++p)
    for (std::uint32_t d : dependencies[p])
      if (d >= p) __builtin_trap();
  for (std::uint32_t p = 0; p < x.pages.size(); ++p)
    for (std::uint32_t k = 0; k < x.pages[p].part_count; ++k)
      if (x.parts[x.pages[p].first_part + k].page != p) __builtin_trap();
  (void)paged::max_page_clusters(x);
  for (std::uint32_t p = 0; p < x.inline_page_count; ++p) (void)paged::page_bytes(x, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes index = clean_index();
  const std::size_t words = index.size() / 4;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint32_t word = 0, value = 0;
    std::memcpy(&word, data + at, 4);
    std::memcpy(&value, data + at + 4, 4);
    std::memcpy(index.data() + 4 * (word % words), &value, 4);
  }
  auto x = file::parse_index(index, 4096);
  if (!x) return 0;
  check(*x);
  // The streamed open joins the nugget meshes onto every scene.
  auto clean = file::parse_index(clean_index(), 4096);
  if (!clean) __builtin_trap();
  SceneIndex joined = *x;
  if (join::join_scenes(joined, *clean, 1 << 20)) check(joined);
  SceneIndex other_way = *clean;
  if (join::join_scenes(other_way, *x, 1 << 20)) check(other_way);
  return 0;
}
