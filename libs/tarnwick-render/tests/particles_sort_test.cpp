// The particles' far-to-near sort on the GPU: the order read back for
// particles at known depths, particles behind the camera counted nearest,
// ties kept in slice order, lists of up to 4096 sorted whole, and an
// emitter whose budget is over 4096 never sorted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "particles_testing.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::render {
namespace {

using particles::Particle;
using ::testing::ElementsAreArray;

// The depth order the sort's key holds, as the host works it out: 0 for the
// farthest (20 km and beyond), 1048575 for the nearest.
std::uint32_t depth_order(glm::vec3 position, const Camera& camera) {
  const glm::vec3 forward = frame::camera_forward(camera.yaw, camera.pitch);
  const float depth = std::max(glm::dot(position - camera.position, forward), 0.0f);
  const float near = std::clamp(std::log2(1.0f + depth) / std::log2(1.0f + 20000.0f), 0.0f, 1.0f);
  return static_cast<std::uint32_t>((1.0f - near) * 1048575.0f);
}

class ParticleSorting : public testing::ParticleGpu {
 protected:
  // The frame's simulation, then its sort in a submission of its own; the
  // lists of the placements before and after the sort.
  std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<std::vector<std::uint32_t>>> sorted_frame(
      const std::vector<particles::Placement>& placements, std::uint32_t forced_flags = 0) {
    particles::update(system_, context_, camera_, 0.25f, 1.0f);
    for (const particles::Placement& p : placements) {
      if (forced_flags == 0) break;
      const auto record = testing::read_records<particles::Emitter>(context_, pool().emitters.get(),
                                                                    p.slot * sizeof(particles::Emitter), 1);
      const std::uint32_t flags = record.at(0).flags | forced_flags;
      objects::write(context_, pool().emitters, flags, p.slot * sizeof(particles::Emitter) + 180);
      system_.any_sorts = true;
    }
    auto commands = testing::encoder(context_);
    particles::encode_simulation(system_, commands);
    testing::submit(context_, commands);
    std::vector<std::vector<std::uint32_t>> before;
    for (const particles::Placement& p : placements) before.push_back(alive_list(p));
    commands = testing::encoder(context_);
    particles::encode_sort(system_, commands);
    testing::submit(context_, commands);
    std::vector<std::vector<std::uint32_t>> after;
    for (const particles::Placement& p : placements) after.push_back(alive_list(p));
    return {before, after};
  }
};

TEST_F(ParticleSorting, EachSortedListRunsFarToNearWithTiesInSliceOrder) {
  // Looking along -z from z = 6. A line of three coming nearer at known
  // speeds; three more from 5 m behind the camera, one of which gets in
  // front; a flat crowd all at one depth; a deep crowd reaching behind the
  // camera; and a full 4096.
  camera_ = testing::camera_at({0.0f, 1.0f, 6.0f}, 0.0f, 0.0f);
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter line
  budget 3
  spawn burst=3
  lifetime 5
  velocity 0 0 192
  render sprite sort
emitter behind
  budget 3
  spawn burst=3
  lifetime 5
  velocity 0 0 -30
  render sprite sort
emitter flat
  budget 100
  spawn burst=100
  lifetime 5
  shape box 4 4 0
  render sprite sort
emitter deep
  budget 300
  spawn burst=300
  lifetime 5
  shape box 4 4 60
  render sprite sort
emitter full
  budget 4096
  spawn burst=4096
  lifetime 5
  shape box 2 2 40
  render sprite sort
emitter single
  budget 1
  spawn burst=1
  lifetime 5
  render sprite sort
)");
  build(5000);
  const glm::vec3 places[] = {{0, 1, -44}, {0, 1, 11}, {0, 1, -5}, {0, 1, -20}, {0, 1, -20}, {0, 1, 0}};
  std::vector<particles::Placement> placements;
  for (std::size_t k = 0; k < effect.emitters.size(); ++k) {
    particles::ParticleEffect one;
    one.emitters = {effect.emitters[k]};
    const auto h = particles::add_effect(system_, one, glm::translate(glm::mat4(1.0f), places[k]));
    ASSERT_TRUE(h);
    placements.push_back(placement(*h, 0));
  }
  const auto [before, after] = sorted_frame(placements);
  ASSERT_TRUE(webgpu::wait_for_queue(*gpu_));
  const std::vector<Particle> all = particles_now();
  const auto spawn_indices = [&](const std::vector<std::uint32_t>& list) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t index : list) out.push_back(all[index].index);
    return out;
  };

  // Depths of 10, 26 and 42 m: the first born, which came nearest, is drawn last.
  EXPECT_THAT(spawn_indices(after[0]), ElementsAreArray({2u, 1u, 0u}));
  // The first born is 1.25 m in front; the others, behind, count as
  // nearest and keep their slice order.
  ASSERT_EQ(after[1].size(), 3u);
  EXPECT_EQ(all[after[1][0]].index, 0u);
  EXPECT_LT(after[1][1], after[1][2]);
  // One depth: slice order.
  std::vector<std::uint32_t> flat = before[2];
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(after[2], flat);

  for (std::size_t k : {3u, 4u}) {
    SCOPED_TRACE(effect.emitters[k].name);
    const particles::Placement& p = placements[k];
    ASSERT_EQ(after[k].size(), p.count);
    std::vector<std::uint32_t> same = after[k];
    std::vector<std::uint32_t> was = before[k];
    std::sort(same.begin(), same.end());
    std::sort(was.begin(), was.end());
    EXPECT_EQ(same, was) << "the sorted list holds the same particles";
    // The host's depth order rises along the list but for the GPU's rounding
    // of the logarithm; equal orders keep slice order.
    int out_of_order = 0;
    for (std::size_t i = 1; i < after[k].size(); ++i) {
      const std::uint32_t a = depth_order(all[after[k][i - 1]].position, camera_);
      const std::uint32_t b = depth_order(all[after[k][i]].position, camera_);
      if (a > b + 2 || (a == b && after[k][i - 1] > after[k][i] && a == 1048575u)) ++out_of_order;
    }
    EXPECT_EQ(out_of_order, 0);
  }
  // The deep crowd reaches behind the camera: those particles end the list.
  const std::size_t behind = std::count_if(after[3].begin(), after[3].end(),
                                           [&](std::uint32_t i) { return all[i].position.z > camera_.position.z; });
  ASSERT_GT(behind, 0u);
  for (std::size_t i = after[3].size() - behind; i < after[3].size(); ++i) {
    EXPECT_GT(all[after[3][i]].position.z, camera_.position.z);
  }
  EXPECT_EQ(after[5], before[5]);
}

TEST_F(ParticleSorting, AnEmitterOverFourThousandAndNinetySixIsNeverSorted) {
  particles::ParticleEffect effect = testing::parse_effect(R"(
emitter crowd
  budget 4096
  spawn burst=4097
  lifetime 5
  shape box 2 2 40
  render sprite sort
)");
  effect.emitters[0].budget = 4097;
  build(5000);
  tarnwick::CapturedStderr captured;
  const auto handle = particles::add_effect(system_, effect, glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, -20)));
  EXPECT_THAT(captured.end(),
              ::testing::HasSubstr("emitter crowd sorts its particles but has a budget of 4097, over the 4096 that can "
                                   "be sorted; it is drawn unsorted"));
  ASSERT_TRUE(handle);
  const particles::Placement p = placement(*handle, 0);
  // Even with the sort flag forced onto its record, the GPU leaves it alone.
  const auto [before, after] = sorted_frame({p}, particles::FLAG_SORT);
  ASSERT_EQ(before[0].size(), 4097u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_FALSE(particles::prepare_frame(system_, camera_, 0.0f, 1.0f).emitters[p.slot].flags & particles::FLAG_SORT);
}

}  // namespace
}  // namespace tarnwick::render
