#pragma once
// Scenes for the tests, made with the test writer.

#include <gtest/gtest.h>

#include "tarnwick/asset/file.h"
#include "tarnwick/asset/testing/writer.h"

namespace tarnwick::asset::fixtures {

namespace t = tarnwick::asset::testing;

// A scene with something in every table and section.
inline SceneFile rich_scene() {
  SceneFile s;
  auto inline_mesh = t::add_mesh(s, t::quad_mesh(), /*inline_pages=*/true);
  auto grid = t::add_mesh(s, t::grid_mesh(3, 2, 5));
  t::add_texture_layer(s, 256, false, 3);
  t::add_texture_layer(s, 256, false, 9);
  s.index.glow.edge = 8;
  s.index.glow.maps.push_back(t::glow_map(8));
  auto plain = t::add_material(s);
  auto textured = t::add_material(s, 1, 1);
  s.index.collision.reset();
  s.collision_shapes = SceneCollision{};
  s.collision_shapes->shapes = {t::box_shape(2), t::square_shape(3)};
  t::add_instance(s, inline_mesh, plain, t::translation(1, 2, 3));
  t::add_instance(s, grid, textured, t::translation(-4, 0, 8));
  t::add_instance(s, grid, plain);
  s.collision_shapes->instance_map = {1, NO_SHAPE, 0};
  HeightField h;
  h.columns = 3;
  h.rows = 2;
  h.heights = {0, 1, 2, 3, 4, 5};
  h.origin_x = -10;
  h.origin_z = -20;
  h.spacing_x = 2;
  h.spacing_z = 4;
  s.collision_shapes->height_field = h;
  s.index.lights.push_back({{1, 2, 3}, 10, {1, 0.5f, 0.25f}, 0});
  s.index.starting_view = StartingView{{5, 6, 7}, 0.5f, -0.25f};
  s.index.sea = Sea{-1.5f, "coastal"};
  s.index.ponds = Ponds{{{0, 0, 4, 4, 1.5f}}, "calm"};
  s.index.cards.vertices = {{{0, 0, 0}, {0, 0}}, {{1, 0, 0}, {1, 0}}, {{0, 1, 0}, {0, 1}}};
  s.index.cards.cards = {{0, 3, 0, 0.75f, {1, 0.5f, 0}}};
  s.index.cards.images = {t::card_image(8, 4)};
  s.index.entities = {{0, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "hut"}};
  s.index.gameplay_files = {{"scene.game", "actor hut\n"}, {"notes.txt", ""}};
  Skeleton sk;
  Joint root;
  root.name = "root";
  root.rotation = {0, 0, 0, 1};
  Joint arm = root;
  arm.name = "arm";
  arm.parent = 0;
  arm.translation = {0, 1, 0};
  sk.joints = {root, arm};
  s.index.skeletons = {sk};
  s.index.skins = {0};
  s.index.instance_skins = {NO_SKIN, 0};
  s.index.bone_lists.resize(s.index.clusters.size());
  s.index.meshes[grid].skin_offset = 0;
  Clip clip;
  clip.name = "wave";
  clip.skeleton = 0;
  clip.frames = 2;
  clip.loops = 1;
  clip.tracks = {{0, 1, 0, 2, {0, 0, 0}, {1, 1, 1}}, {1, 2, 0, 1, {0, 0, 0}, {0, 1, 0}}};
  clip.rotation_keys = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  clip.translation_keys = {{0, 0, 0}, {65535, 0, 1}};
  s.index.clips = {clip};
  return s;
}

// A small scene: one stored mesh, one material, one instance.
inline SceneFile small_scene() {
  SceneFile s;
  auto mesh = t::add_mesh(s, t::quad_mesh());
  auto material = t::add_material(s);
  t::add_instance(s, mesh, material);
  return s;
}

inline Expected<SceneIndex, SceneError> parse(const SceneIndex& x, const t::WriteOptions& o = {}) {
  return file::parse_index(t::encode_index(x, o), x.data_start);
}

// The error of a result, or nothing when it succeeded.
template <class T>
std::optional<SceneError> error_of(const Expected<T, SceneError>& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

}  // namespace tarnwick::asset::fixtures
