#include "tarnwick/game/actor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarnwick::game;
using namespace tarnwick::game::actor;

namespace {

TEST(ActorFile, ReadsEveryLine) {
  const char* text =
      "name truck  # the player's truck\n"
      "mesh models/truck.mesh 2 yaw=90 part=body\n"
      "script truck.star\n"
      "property speed float 0.1\n"
      "property home vec3 1 -2 3.5\n"
      "property on bool false\n"
      "property n int -9223372036854775808\n"
      "property label text Big\n"
      "camera 0 2.5 -6\n"
      "\n"
      "vehicle cars/truck.veh manual\n"
      "carried\n"
      "carried\n";
  auto file = parse(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->name, "truck");
  EXPECT_EQ(file->mesh, (ActorMesh{"models/truck.mesh", "body", 2.0f, 90.0f}));
  EXPECT_EQ(file->script, "truck.star");
  ASSERT_EQ(file->properties.size(), 5u);
  // A float property holds the 32-bit float nearest the text, widened.
  EXPECT_EQ(file->properties[0], (ActorProperty{"speed", PropertyKind::Float, KeptValue::float64(double(0.1f))}));
  EXPECT_NE(file->properties[0].value, KeptValue::float64(0.1));
  EXPECT_EQ(file->properties[1], (ActorProperty{"home", PropertyKind::Vec3, KeptValue::vec3({1, -2, 3.5f})}));
  EXPECT_EQ(file->properties[2].value, KeptValue::boolean(false));
  EXPECT_EQ(file->properties[3].value, KeptValue::integer(INT64_MIN));
  EXPECT_EQ(file->properties[4].value, KeptValue::string("Big"));
  EXPECT_EQ(file->camera, (std::array<float, 3>{0, 2.5f, -6}));
  EXPECT_EQ(file->vehicle, (VehicleRef{"cars/truck.veh", true}));
  EXPECT_TRUE(file->carried);
  EXPECT_FALSE(file->collider);
  EXPECT_FALSE(file->character);
}

TEST(ActorFile, MeshOptions) {
  struct Case {
    const char* line;
    ActorMesh mesh;
  };
  const Case cases[] = {
      {"mesh m", {"m", std::nullopt, 1, 0}},
      {"mesh m 2 yaw=90 part=body", {"m", "body", 2, 90}},
      {"mesh m part=a yaw=-45 0.5", {"m", "a", 0.5f, -45}},
      {"mesh m 3 4", {"m", std::nullopt, 4, 0}},  // a later scale replaces an earlier one
  };
  for (const auto& c : cases) {
    auto file = parse(std::string("name a\n") + c.line);
    ASSERT_TRUE(file) << c.line << ": " << file.error();
    EXPECT_EQ(file->mesh, c.mesh) << c.line;
  }
}

TEST(ActorFile, Colliders) {
  struct Case {
    const char* line;
    ColliderSpec spec;
  };
  const Case cases[] = {
      {"collider box 1 2 3", {BoxShape{1, 2, 3}, {0, 0, 0}, PlainBody{}}},
      {"collider box 1 1 1 at 0 1 0 sensor", {BoxShape{1, 1, 1}, {0, 1, 0}, SensorBody{}}},
      {"collider box 1 1 1 dynamic 20", {BoxShape{1, 1, 1}, {0, 0, 0}, DynamicBody{20}}},
      {"collider capsule 0.3 2 at 0 1 0", {CapsuleShape{0.3f, 2}, {0, 1, 0}, PlainBody{}}},
      {"collider capsule 0.5 1", {CapsuleShape{0.5f, 1}, {0, 0, 0}, PlainBody{}}},
      {"collider capsule 0.5 1 at 1 2 3 dynamic 5", {CapsuleShape{0.5f, 1}, {1, 2, 3}, DynamicBody{5}}},
  };
  for (const auto& c : cases) {
    auto file = parse(std::string("name a\n") + c.line);
    ASSERT_TRUE(file) << c.line << ": " << file.error();
    EXPECT_EQ(file->collider, c.spec) << c.line;
  }
  auto character = parse("name walker\ncharacter 0.4 1.8\nanimation walker.graph");
  ASSERT_TRUE(character) << character.error();
  EXPECT_EQ(character->character, (Character{0.4f, 1.8f}));
  EXPECT_EQ(character->animation, "walker.graph");
}

TEST(ActorFile, BadLinesReportTheirLine) {
  const std::string collider_usage =
      "expected `collider box SX SY SZ` or `collider capsule RADIUS HEIGHT`, then optionally `at X Y Z`, then "
      "`sensor` or `dynamic MASS`";
  struct Case {
    std::string text;
    FileError error;
  };
  const std::vector<Case> cases = {
      {"mesh truck", {1, "an actor file needs a `name` line"}},
      {"", {1, "an actor file needs a `name` line"}},
      {"name 2cv", {1, "`2cv` can't be a name: use letters, digits and _"}},
      {"name a b", {1, "expected `name NAME`"}},
      {"name a\n# x\nname b", {3, "`name` is given twice"}},
      {"name a\nmesh m yaw=90 0", {2, "a mesh's scale must be above 0, not 0"}},
      {"name a\nmesh m -2", {2, "a mesh's scale must be above 0, not -2"}},
      {"name a\nmesh m part=", {2, "`part=` needs a name"}},
      {"name a\nmesh m yaw=x", {2, "`x` is not a number"}},
      {"name a\nmesh m big", {2, "`big` is not a number"}},
      {"name a\nmesh m 1 2 3 4", {2, "expected `mesh PATH [SCALE] [part=NAME] [yaw=DEGREES]`"}},
      {"name a\nmesh", {2, "expected `mesh PATH [SCALE] [part=NAME] [yaw=DEGREES]`"}},
      {"name a\nmesh m\nmesh n", {3, "`mesh` is given twice"}},
      {"name a\nscript", {2, "expected `script PATH`"}},
      {"name a\nscript a\nscript b", {3, "`script` is given twice"}},
      {"name a\nanimation a b", {2, "expected `animation PATH`"}},
      {"name a\nanimation a\nanimation a", {3, "`animation` is given twice"}},
      {"name a\nproperty yaw float 1", {2, "`yaw` can't be a property's name"}},
      {"name a\nproperty 3d int 1", {2, "`3d` can't be a property's name"}},
      {"name a\nproperty position vec3 1 2 3", {2, "`position` can't be a property's name"}},
      {"name a\nproperty speed float", {2, "expected `property NAME KIND VALUE`"}},
      {"name a\nproperty speed float 1 2", {2, "property `speed`: a float takes 1 value, not 2"}},
      {"name a\nproperty speed int 1 2", {2, "property `speed`: a int takes 1 value, not 2"}},
      {"name a\nproperty home vec3 1", {2, "property `home`: a vec3 takes 3 values, not 1"}},
      {"name a\nproperty home vec3 1 2 x", {2, "property `home`: `x` is not a number"}},
      {"name a\nproperty n int 9223372036854775808", {2, "property `n`: `9223372036854775808` is not a whole number"}},
      {"name a\nproperty n int 1.5", {2, "property `n`: `1.5` is not a whole number"}},
      {"name a\nproperty on bool True", {2, "property `on`: a bool is true or false, not `True`"}},
      {"name a\nproperty x real 1", {2, "`real` is not a kind of property: use bool, int, float, text or vec3"}},
      {"name a\nproperty x int 1\nproperty x int 2", {3, "property `x` is given twice"}},
      {"name a\ncamera 1 2", {2, "expected `camera X Y Z`"}},
      {"name a\ncamera 1 2 nan", {2, "`nan` is not a number"}},
      {"name a\ncamera 1 2 3\ncamera 1 2 3", {3, "`camera` is given twice"}},
      {"name a\ncollider capsule 0.5 0.9", {2, "a capsule's height must be at least twice its radius, not 0.5 and 0.9"}},
      {"name a\ncollider capsule 0 1", {2, "a collider's size must be above 0, not 0"}},
      {"name a\ncollider capsule 1 -1", {2, "a collider's size must be above 0, not -1"}},
      {"name a\ncollider box 1 1 1 at 0 1", {2, collider_usage}},
      {"name a\ncollider box 1 1 1 dynamic 0", {2, "a collider's mass must be above 0, not 0"}},
      {"name a\ncollider capsule 0.5 2 dynamic -3", {2, "a collider's mass must be above 0, not -3"}},
      {"name a\ncollider box 1 0 1", {2, "a collider's size must be above 0, not 0"}},
      {"name a\ncollider box 1 1 2000000", {2, "`2000000` is too big: the most is 1000000"}},
      {"name a\ncollider box 1 1 1 at 0 0 x", {2, "`x` is not a number"}},
      {"name a\ncollider box 1 1", {2, collider_usage}},
      {"name a\ncollider box 1 1 1 sensor dynamic 2", {2, collider_usage}},
      {"name a\ncollider box 1 1 1 dynamic", {2, collider_usage}},
      {"name a\ncollider", {2, collider_usage}},
      {"name a\ncollider sphere 1\ncollider box 1 1 1", {2, collider_usage}},
      {"name a\ncollider box 1 1 1\ncollider box 1 1 1", {3, "`collider` is given twice"}},
      {"name a\ncollider box 1 1 1\ncollider sphere", {3, "`collider` is given twice"}},
      {"name a\ncharacter 0.5", {2, "expected `character RADIUS HEIGHT`"}},
      {"name a\ncharacter 0.5 0.9",
       {2, "a character needs a radius above 0 and a height of at least twice it, not 0.5 and 0.9"}},
      {"name a\ncharacter 0 1", {2, "a character needs a radius above 0 and a height of at least twice it, not 0 and 1"}},
      {"name a\ncharacter 0.3 2\ncharacter 0.3 2", {3, "`character` is given twice"}},
      {"name a\nvehicle", {2, "expected `vehicle PATH [manual]`"}},
      {"name a\nvehicle v auto", {2, "expected `vehicle PATH [manual]`"}},
      {"name a\nvehicle v\nvehicle", {3, "`vehicle` is given twice"}},
      {"name a\ncarried yes", {2, "expected `carried nothing after it`"}},
      {"name a\nwheels 4",
       {2, "unknown line `wheels`: an actor file has name, mesh, script, property, camera, collider, character, "
           "animation and vehicle lines"}},
      {"name a\ncollider box 1 1 1\ncharacter 0.3 2", {1, "an actor is a collider or a character, not both"}},
      {"name a\nvehicle v\ncharacter 0.3 2", {1, "a vehicle has its own body: it takes no collider or character"}},
      {"name a\nvehicle v\ncollider box 1 1 1", {1, "a vehicle has its own body: it takes no collider or character"}},
      {"name a\nvehicle v\nanimation a", {1, "a vehicle is not animated"}},
  };
  for (const auto& c : cases) {
    auto file = parse(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
}

TEST(ActorFile, PropertyText) {
  auto v = parse_property_text(PropertyKind::Vec3, "1,2,3");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, KeptValue::vec3({1, 2, 3}));
  EXPECT_EQ(parse_property_text(PropertyKind::Vec3, "1,2").error(), "a vec3 takes 3 values, not 2");
  EXPECT_EQ(parse_property_text(PropertyKind::Vec3, "1,2,").error(), "`` is not a number");
  EXPECT_EQ(*parse_property_text(PropertyKind::Text, "a,b"), KeptValue::string("a,b"));
  EXPECT_EQ(parse_property_text(PropertyKind::Int, "1,2").error(), "`1,2` is not a whole number");
  EXPECT_EQ(*parse_property_text(PropertyKind::Int, "+7"), KeptValue::integer(7));
  EXPECT_EQ(*parse_property_text(PropertyKind::Bool, "true"), KeptValue::boolean(true));
  EXPECT_EQ(*parse_property_text(PropertyKind::Float, "-0"), KeptValue::float64(-0.0));
  EXPECT_NE(*parse_property_text(PropertyKind::Float, "-0"), KeptValue::float64(0.0)) << "bit for bit";
}

}  // namespace
