// The tagged sections: each decodes as written and refuses its malformed forms
// with its own error.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "fixtures.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using K = SceneErrorKind;

// Parses a small scene's index with one extra section of the given bytes.
std::optional<SceneError> with_section(const char* tag, Bytes contents, SceneIndex x = small_scene().index) {
  t::WriteOptions o;
  o.extra_sections = {{tag, std::move(contents)}};
  return error_of(parse(x, o));
}

Bytes plus(Bytes b, std::initializer_list<std::uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

const std::string NOT_UTF8 = std::string("ab\xC3(", 4);

TEST(SceneSections, Sea) {
  EXPECT_EQ(with_section("SEA ", Bytes{0, 0, 0}), SceneError(K::Truncated));
  EXPECT_EQ(with_section("SEA ", t::encode_sea(Sea{1, NOT_UTF8})), SceneError(K::BadSea));
  auto empty_text = file::decode_sea(t::encode_sea(Sea{-2.5f, ""}));
  ASSERT_TRUE(empty_text.has_value());
  EXPECT_EQ(*empty_text, (Sea{-2.5f, ""}));
}

TEST(SceneSections, Ponds) {
  auto none = file::decode_ponds(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ponds.empty());
  EXPECT_EQ(none->description, "");
  const Pond nan_pond{0, 0, NAN, 1, 1};
  const Bytes bad[] = {
      Bytes{1, 0, 0},
      plus(Bytes{2, 0, 0, 0}, {0, 0, 0, 0}),  // count 2, not 40 bytes
      t::encode_ponds(Ponds{{nan_pond}, ""}),
      t::encode_ponds(Ponds{{}, NOT_UTF8}),
  };
  for (const Bytes& b : bad) EXPECT_EQ(with_section("POND", b), SceneError(K::BadStillWater));
}

TEST(SceneSections, Cards) {
  Cards good;
  good.vertices.resize(6);
  good.cards = {{0, 6, 0, 1, {1, 1, 1}}};
  good.images = {t::card_image(8, 4)};
  ASSERT_EQ(good.images[0].colour_levels.size(), 4u);  // 8x4, 4x2, 2x1, 1x1
  // 8x4 is two blocks; the smaller levels are one block each.
  const std::size_t sizes[] = {32, 16, 16, 16};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(good.images[0].colour_levels[k].size(), sizes[k]);
  auto decoded = file::decode_cards(t::encode_cards(good));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, good);

  std::vector<std::pair<const char*, std::function<void(Cards&)>>> damage = {
      {"vertex count not a multiple of 3", [](Cards& c) { c.cards[0].vertex_count = 4; }},
      {"range past the vertices", [](Cards& c) { c.cards[0].first_vertex = 3; }},
      {"image out of range", [](Cards& c) { c.cards[0].image = 1; }},
      {"width not a multiple of 4", [](Cards& c) { c.images[0] = t::card_image(6, 4); }},
      {"zero height", [](Cards& c) { c.images[0].height = 0; }},
      {"missing glow level", [](Cards& c) { c.images[0].glow_levels.pop_back(); }},
      {"wrong level size", [](Cards& c) { c.images[0].colour_levels[1].push_back(0); }},
      {"too few levels", [](Cards& c) {
         c.images[0].colour_levels.pop_back();
         c.images[0].glow_levels.pop_back();
       }},
  };
  for (auto& [name, change] : damage) {
    Cards c = good;
    change(c);
    EXPECT_EQ(with_section("CARD", t::encode_cards(c)), SceneError(K::BadCards)) << name;
  }
  Bytes bytes = t::encode_cards(good);
  EXPECT_EQ(with_section("CARD", plus(bytes, {0})), SceneError(K::BadCards)) << "trailing byte";
  bytes.resize(10);
  EXPECT_EQ(with_section("CARD", bytes), SceneError(K::BadCards)) << "short section";
}

TEST(SceneSections, Entities) {
  SceneIndex x = small_scene().index;  // one instance
  auto entity = [](std::uint32_t first, std::uint32_t end) {
    return SceneEntity{first, end, {}, "gate"};
  };
  const Bytes trailing = plus(t::encode_entities({entity(0, 1)}), {9, 9, 9});
  auto decoded = file::decode_entities(trailing, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, std::vector<SceneEntity>{entity(0, 1)});
  EXPECT_EQ(with_section("SRCE", t::encode_entities({entity(1, 1)}), x), std::nullopt);

  SceneEntity nan = entity(0, 1);
  nan.values[5] = INFINITY;
  SceneEntity bad_name = entity(0, 1);
  bad_name.name = NOT_UTF8;
  Bytes long_name = t::encode_entities({entity(0, 1)});
  long_name.resize(long_name.size() - 1);
  const Bytes bad[] = {
      t::encode_entities({entity(0, 2)}),  // end = instance count + 1
      t::encode_entities({entity(1, 0)}),
      t::encode_entities({nan}),
      t::encode_entities({bad_name}),
      long_name,
      Bytes{1, 0, 0, 0},  // count above what fits
      Bytes{0, 0},
  };
  for (const Bytes& b : bad) EXPECT_EQ(with_section("SRCE", b, x), SceneError(K::BadSources));
}

TEST(SceneSections, Gameplay) {
  const std::vector<GameplayFile> files = {{"scene.game", "actor x\n"}, {"empty", ""}};
  auto decoded = file::decode_gameplay(t::encode_gameplay(files));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, files);
  const Bytes bad[] = {
      plus(t::encode_gameplay(files), {0}),
      t::encode_gameplay({{NOT_UTF8, "x"}}),
      t::encode_gameplay({{"x", NOT_UTF8}}),
      Bytes{5, 0, 0, 0, 0, 0, 0, 0},
      Bytes{1, 0},
  };
  for (const Bytes& b : bad) EXPECT_EQ(with_section("GAME", b), SceneError(K::BadGameplay));
}

Skeleton chain(std::uint32_t joints) {
  Skeleton s;
  for (std::uint32_t j = 0; j < joints; ++j) {
    Joint joint;
    joint.name = "j" + std::to_string(j);
    joint.parent = static_cast<std::int32_t>(j) - 1;
    s.joints.push_back(joint);
  }
  return s;
}

TEST(SceneSections, SkinWhileReading) {
  SceneIndex x = small_scene().index;
  auto section = [&](std::vector<Skeleton> skeletons) {
    file::SkinSection s;
    s.skin_offsets = {NO_SKIN_OFFSET};
    s.skeletons = std::move(skeletons);
    return t::encode_skin(s);
  };
  EXPECT_EQ(with_section("SKIN", section({chain(256)}), x), std::nullopt);
  EXPECT_EQ(with_section("SKIN", section({chain(257)}), x), SceneError(K::BadSkin));
  Skeleton self = chain(3);
  self.joints[2].parent = 2;
  EXPECT_EQ(with_section("SKIN", section({self}), x), SceneError(K::BadSkin));
  Skeleton bad_name = chain(1);
  bad_name.joints[0].name = NOT_UTF8;
  EXPECT_EQ(with_section("SKIN", section({bad_name}), x), SceneError(K::BadSkin));
  EXPECT_EQ(with_section("SKIN", plus(section({chain(2)}), {0}), x), SceneError(K::BadSkin));
}

TEST(SceneSections, SkinAgainstTheIndex) {
  std::vector<std::pair<const char*, std::function<void(SceneFile&)>>> damage = {
      {"offset list shorter than the meshes", [](SceneFile& s) { s.index.meshes.push_back(s.index.meshes[0]); }},
      {"skin names a missing skeleton", [](SceneFile& s) { s.index.skins = {1}; }},
      {"more instance skins than instances", [](SceneFile& s) { s.index.instance_skins = {NO_SKIN, NO_SKIN}; }},
      {"instance skin out of range", [](SceneFile& s) { s.index.instance_skins = {1}; }},
      {"offset past the bone lists", [](SceneFile& s) { s.index.meshes[0].skin_offset = 2; }},
      {"offset below minus the cluster count", [](SceneFile& s) { s.index.meshes[0].skin_offset = -2; }},
  };
  for (auto& [name, change] : damage) {
    SceneFile s = small_scene();  // one cluster
    s.index.skeletons = {chain(1)};
    s.index.skins = {0};
    s.index.bone_lists.resize(1);
    s.index.meshes[0].skin_offset = 0;
    ASSERT_EQ(error_of(parse(s.index)), std::nullopt) << name;
    change(s);
    t::WriteOptions o;
    if (std::string(name).starts_with("offset list")) {
      // The writer takes the offsets from the meshes: write the old list explicitly.
      file::SkinSection skin = t::skin_section(s.index);
      skin.skin_offsets.pop_back();
      o.extra_sections = {{"SKIN", t::encode_skin(skin)}};
    }
    EXPECT_EQ(error_of(parse(s.index, o)), SceneError(K::BadSkin)) << name;
  }
  SceneFile edge = small_scene();
  edge.index.bone_lists.resize(1);
  for (std::int32_t offset : {-1, 1}) {
    edge.index.meshes[0].skin_offset = offset;
    EXPECT_EQ(error_of(parse(edge.index)), std::nullopt) << offset;
  }
}

TEST(SceneSections, ClipsAgainstTheirSkeletons) {
  SceneIndex x = small_scene().index;
  x.skeletons = {chain(1)};
  Clip clip;
  clip.name = "walk";
  clip.frames = 3;
  clip.rotation_keys.resize(3);
  clip.translation_keys.resize(3);
  for (std::uint32_t count : {1u, 3u, 2u}) {
    clip.tracks = {{0, count, 0, 1, {}, {}}};
    x.clips = {clip};
    EXPECT_EQ(error_of(parse(x)), count == 2 ? std::optional(SceneError(K::BadSkin)) : std::nullopt) << count;
  }
  clip.tracks = {{0, 1, 0, 1, {}, {}}};
  std::vector<std::pair<const char*, std::function<void(Clip&)>>> damage = {
      {"missing skeleton", [](Clip& c) { c.skeleton = 1; }},
      {"no frames", [](Clip& c) {
         c.frames = 0;
       }},
      {"track count differs from the joints", [](Clip& c) { c.tracks.push_back(c.tracks[0]); }},
      {"rotation keys past the end", [](Clip& c) { c.tracks[0].first_rotation_key = 3; }},
      {"translation keys past the end", [](Clip& c) {
         c.tracks[0].first_translation_key = 1;
         c.tracks[0].translation_key_count = 3;
       }},
      {"name not text", [](Clip& c) { c.name = NOT_UTF8; }},
  };
  for (auto& [name, change] : damage) {
    Clip c = clip;
    change(c);
    x.clips = {c};
    EXPECT_EQ(error_of(parse(x)), SceneError(K::BadSkin)) << name;
  }
  x.clips.clear();
  EXPECT_EQ(with_section("CLIP", plus(t::encode_clips({clip}), {0}), x), SceneError(K::BadSkin));
  EXPECT_EQ(with_section("CLIP", Bytes{200, 0, 0, 0}, x), SceneError(K::BadSkin));
}

TEST(SceneSections, Glow) {
  SceneFile s = small_scene();
  EXPECT_EQ(error_of(parse(s.index)), std::nullopt);
  s.index.materials[0].flags = 1u << MATERIAL_GLOW_SHIFT;
  EXPECT_EQ(error_of(parse(s.index)), SceneError(K::BadGlow));
  s.index.glow = {16, {t::glow_map(16)}};
  EXPECT_EQ(error_of(parse(s.index)), std::nullopt);

  SceneIndex x = small_scene().index;
  x.glow.edge = 6;  // no maps: the edge is not checked
  EXPECT_EQ(error_of(parse(x)), std::nullopt);
  std::vector<std::pair<const char*, GlowMaps>> bad = {
      {"edge not a power of two", {12, {t::glow_map(12)}}},
      {"edge below 4", {2, {t::glow_map(2)}}},
  };
  GlowMaps short_map{8, {t::glow_map(8)}};
  short_map.maps[0].pop_back();
  bad.push_back({"a level missing", short_map});
  GlowMaps wrong_size{8, {t::glow_map(8)}};
  wrong_size.maps[0][1].push_back(0);
  bad.push_back({"wrong level size", wrong_size});
  for (auto& [name, glow] : bad) EXPECT_EQ(with_section("GLOW", t::encode_glow(glow)), SceneError(K::BadGlow)) << name;
  EXPECT_EQ(with_section("GLOW", plus(t::encode_glow({8, {t::glow_map(8)}}), {0})), SceneError(K::BadGlow));
  EXPECT_EQ(with_section("GLOW", Bytes{8, 0, 0, 0}), SceneError(K::BadGlow));
  EXPECT_EQ(with_section("GLOW", Bytes{8, 0, 0, 0, 255, 255, 0, 0}), SceneError(K::BadGlow));
}

}  // namespace
}  // namespace tarnwick::asset
