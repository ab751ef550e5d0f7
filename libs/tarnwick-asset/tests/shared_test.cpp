// The shared file's lend list and a scene's borrows.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tarnwick/asset/join.h"

namespace tarnwick::asset {
namespace {

using namespace fixtures;
using file::SharedKind;

TEST(SharedFile, LineFormat) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> number;
  };
  const Case cases[] = {
      {"mesh 7 boulder", 7},
      {"mesh +7 boulder", 7},
      {"mesh 7 boulder and more words", 7},
      {"  mesh\t7\u3000boulder", 7},  // any Unicode white space
      {"mesh 4294967295 boulder", 4294967295u},
      {"mesh -7 boulder", std::nullopt},
      {"mesh + boulder", std::nullopt},
      {"mesh - boulder", std::nullopt},
      {"mesh 7", std::nullopt},
      {"mesh seven boulder", std::nullopt},
      {"mesh 7x boulder", std::nullopt},
      {"meshes 7 boulder", std::nullopt},
      {"Mesh 7 boulder", std::nullopt},
      {"mesh 4294967296 boulder", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto line = file::parse_shared_line(c.line);
    EXPECT_EQ(line.has_value(), c.number.has_value()) << c.line;
    if (line && c.number) {
      EXPECT_EQ(line->number, *c.number) << c.line;
      EXPECT_EQ(line->name, "boulder") << c.line;
      EXPECT_EQ(line->kind, SharedKind::Mesh);
    }
  }
}

TEST(SharedFile, LendListKeepsKindsApartAndTheLaterLine) {
  auto list = file::parse_shared_list("mesh 1 rock\r\ntexture 2 rock\nnonsense\nmesh 3 rock\r\ntexture 4 bark");
  const file::SharedList want = {
      {{SharedKind::Mesh, "rock"}, 3}, {{SharedKind::Texture, "rock"}, 2}, {{SharedKind::Texture, "bark"}, 4}};
  EXPECT_EQ(list, want);
}

// A joined index of `meshes` meshes, `materials` materials and `layers` texture layers.
SceneIndex joined(std::uint32_t meshes, std::uint32_t materials, std::uint32_t layers) {
  SceneIndex x;
  for (std::uint32_t i = 0; i < meshes; ++i) {
    Mesh m;
    m.root_node = i;
    m.quant_step = static_cast<float>(i);
    x.meshes.push_back(m);
  }
  x.materials.resize(materials);
  x.texture_layers.resize(layers);
  return x;
}

TEST(SharedFile, BorrowsResolve) {
  SceneIndex x = joined(12, 4, 10);
  x.meshes[10].skin_offset = -3;
  JoinBases bases;
  bases.mesh_base = 10;
  bases.texture_layer_base = 4;
  auto r = file::resolve_borrows(x, "mesh 3 boulder\r\ntexture 2 bark\nmesh zero not-a-line", "mesh 0 boulder\ntexture 5 bark\n",
                                 bases);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(x.meshes[3], x.meshes[10]);
  EXPECT_EQ(x.meshes[3].skin_offset, -3);
  EXPECT_EQ(x.materials[2].texture_layer, 9);
  EXPECT_EQ(x.meshes[0].root_node, 0u);
}

TEST(SharedFile, BorrowsThatCannotResolveGiveOneSentence) {
  JoinBases bases;
  bases.mesh_base = 10;
  bases.texture_layer_base = 4;
  struct Case {
    const char* name;
    const char* borrows;
    const char* lends;
  };
  const Case cases[] = {
      {"kinds do not mix", "mesh 0 boulder", "texture 0 boulder"},
      {"no lend list", "mesh 0 boulder", ""},
      {"lent mesh past the meshes", "mesh 0 boulder", "mesh 2 boulder"},
      {"placeholder past the meshes", "mesh 12 boulder", "mesh 0 boulder"},
      {"material number is the material count", "texture 4 bark", "texture 0 bark"},
      {"lent layer past the layers", "texture 0 bark", "texture 6 bark"},
  };
  for (const Case& c : cases) {
    SceneIndex x = joined(12, 4, 10);
    auto r = file::resolve_borrows(x, c.borrows, c.lends, bases);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(),
              "the first was baked beside another file of what is shared than this one: bake both again, or fetch both")
        << c.name;
  }
  // Lines before the failing one keep their changes.
  SceneIndex x = joined(12, 4, 10);
  EXPECT_FALSE(file::resolve_borrows(x, "mesh 1 rock\nmesh 2 gone", "mesh 0 rock", bases).has_value());
  EXPECT_EQ(x.meshes[1], x.meshes[10]);
}

TEST(SharedFile, SceneAndSharedFileJoinAndResolve) {
  // The scene: a placeholder mesh and a material that borrows a texture.
  SceneFile scene;
  auto placeholder = t::add_mesh(scene, t::quad_mesh(), true);
  auto mat = t::add_material(scene);
  t::add_instance(scene, placeholder, mat);
  scene.index.gameplay_files = {{"shared.borrows", "mesh 0 boulder\ntexture 0 granite\n"}};
  // The shared file: two meshes and two layers lent by name.
  SceneFile shared;
  t::add_mesh(shared, t::quad_mesh(7), true);
  t::add_mesh(shared, t::grid_mesh(2, 1));
  t::add_texture_layer(shared, 64, false);
  t::add_texture_layer(shared, 64, false, 5);
  shared.index.gameplay_files = {{"shared.lends", "mesh 1 boulder\ntexture 1 granite\n"}};

  auto a = file::read_scene(t::write_scene(scene));
  auto b = file::read_scene(t::write_scene(shared));
  ASSERT_TRUE(a && b);
  const std::string lends = b->index.gameplay_files[0].text;  // joining keeps only the first's files
  auto bases = join::join(*a, std::move(*b));
  ASSERT_TRUE(bases.has_value());
  auto r = file::resolve_borrows(a->index, a->index.gameplay_files[0].text, lends, *bases);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(a->index.meshes[0], a->index.meshes[2]);
  EXPECT_EQ(a->index.materials[0].texture_layer, 1);
  EXPECT_EQ(a->index.instances[0].mesh, 0u);
}

}  // namespace
}  // namespace tarnwick::asset
