// Floating instances: the motion over time and the instances it takes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/type_ptr.hpp>

#include "bobbing.h"
#include "tarnwick/render/vg/scene.h"

namespace tarnwick::viewer::gameplay {
namespace {

using ::testing::ElementsAre;
using Matrix = render::motion::Matrix;

Matrix translation(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

// Instances at these places with spheres of these local centres and radii;
// the last handle has no instance.
render::motion::Motion table(const std::vector<Matrix>& at, const std::vector<render::scene::Sphere>& spheres) {
  std::vector<render::vg::Instance> instances;
  std::vector<render::scene::InstanceHandle> handles;
  for (std::uint32_t i = 0; i < at.size(); ++i) {
    render::vg::Instance record;
    render::scene::place_instance(record, at[i]);
    record.bones = render::vg::NO_BONES;
    instances.push_back(record);
    handles.push_back({1, i});
  }
  handles.push_back({0, 0});
  return render::motion::Motion(std::move(instances), std::move(handles), spheres);
}

glm::vec3 moved(const glm::mat4& m, glm::vec3 p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

TEST(BobbingPose, HeaveRollAndPitchAboutTheCentre) {
  const glm::vec3 c(4.0f, 1.0f, -2.0f);
  EXPECT_EQ(Bobbing::pose_at(c, 0.0f, 1.0f), glm::mat4(1.0f));
  struct Case {
    float t, amplitude;
    float heave, roll, pitch;
  };
  // 1.75 s: a quarter of the heave's 7 s; 2.25 s of the roll's 9 s; 1.5 s
  // of the pitch's 6 s.
  const Case cases[] = {
      {1.75f, 1.0f, 0.25f, std::sin(6.2831853f * 1.75f / 9.0f) * 0.05235988f,
       std::sin(6.2831853f * 1.75f / 6.0f) * 0.02617994f},
      {2.25f, 2.0f, 0.5f * std::sin(6.2831853f * 2.25f / 7.0f), 2.0f * 0.05235988f,
       2.0f * std::sin(6.2831853f * 2.25f / 6.0f) * 0.02617994f},
      {1.5f, 1.0f, 0.25f * std::sin(6.2831853f * 1.5f / 7.0f), std::sin(6.2831853f * 1.5f / 9.0f) * 0.05235988f,
       0.02617994f},
      {13.0f, 0.0f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.t);
    const glm::mat4 m = Bobbing::pose_at(c, k.t, k.amplitude);
    // The centre only heaves.
    EXPECT_NEAR(glm::length(moved(m, c) - (c + glm::vec3(0, k.heave, 0))), 0.0f, 1e-5f);
    // The roll about z after the pitch about x: a point 1 m along x from the
    // centre only rolls (up for a positive roll), one along z pitches down
    // for a positive pitch and then rolls.
    const float r = k.roll, q = k.pitch;
    const glm::vec3 x = moved(m, c + glm::vec3(1, 0, 0)) - moved(m, c);
    EXPECT_NEAR(glm::length(x - glm::vec3(std::cos(r), std::sin(r), 0)), 0.0f, 1e-5f);
    const glm::vec3 z = moved(m, c + glm::vec3(0, 0, 1)) - moved(m, c);
    const glm::vec3 pitched(std::sin(q) * std::sin(r), -std::sin(q) * std::cos(r), std::cos(q));
    EXPECT_NEAR(glm::length(z - pitched), 0.0f, 1e-5f);
    if (k.amplitude == 0.0f) {
      EXPECT_EQ(m, glm::mat4(1.0f));
    }
  }
}

TEST(BobbingInstances, ChosenByTheirSpheresCentreAcrossTheGround) {
  // Instance 0 at x = 3 with its sphere's centre 2 m further out in its own
  // frame; instance 1 at x = 4 high up; instance 2 at x = 9 with a sphere of
  // 10 m reaching the point, its centre far.
  render::motion::Motion motion =
      table({translation(3, 0, 0), translation(4, 50, 0), translation(9, 0, 0)},
            {{2, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 10}});
  const auto near = bobbing::instances_near(motion, 0, 0, 4.5f);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].first, 1u);
  EXPECT_EQ(near[0].second, translation(4, 50, 0));
  std::vector<std::uint32_t> handles;
  for (const auto& [h, m] : bobbing::instances_near(motion, 0, 0, 5.0f)) handles.push_back(h);
  EXPECT_THAT(handles, ElementsAre(0u, 1u));
  EXPECT_TRUE(bobbing::instances_near(motion, 100, 100, 5.0f).empty());
}

TEST(Bobbing, TheInstancesFloatFromWhereTheyRestedAndNothingElse) {
  render::motion::Motion motion =
      table({translation(1, 0, 0), translation(30, 0, 0)}, {{0, 0, 0, 1}, {0, 0, 0, 1}});
  Bobbing bobbing = Bobbing::create(motion, 0, 0, 5, 2, 1);
  ASSERT_EQ(bobbing.instances.size(), 1u);
  EXPECT_EQ(bobbing.centre, glm::vec3(0, 2, 0));
  EXPECT_THAT(motion.movable(), ElementsAre(0u));
  EXPECT_NE(motion.instances()[0].material & render::vg::INSTANCE_STAYS_IN_GI, 0u);
  for (int i = 0; i < 3; ++i) {
    bobbing.update(motion, 0.5f);
    motion.take_changes();
  }
  EXPECT_FLOAT_EQ(bobbing.time, 1.5f);
  const glm::mat4 want = Bobbing::pose_at({0, 2, 0}, 1.5f, 1.0f) * glm::make_mat4(translation(1, 0, 0).data());
  const Matrix got = *motion.transform(0);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(got[k], glm::value_ptr(want)[k], 1e-5f) << k;
  EXPECT_EQ(*motion.transform(1), translation(30, 0, 0));

  // A radius that reaches nothing floats nothing.
  motion.take_changes();  // the last move's previous transform catches up
  Bobbing empty = Bobbing::create(motion, 100, 100, 1, 0, 1);
  EXPECT_TRUE(empty.instances.empty());
  empty.update(motion, 1.0f);
  EXPECT_TRUE(motion.take_changes().ranges.empty());
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay
