// The particle simulation on the GPU read back against the host's step of
// the same emitters with their fixed seeds: spawn counts, positions,
// velocities and ages over a few frames of different lengths, for every
// shape, cones, the exact step's two forms and the forces with their
// substeps; and a full pool's free and alive lists and dropped counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "particles_reference.h"
#include "particles_testing.h"

namespace tarnwick::render {
namespace {

namespace ref = testing::particle_ref;
using testing::encoder;
using testing::poll_until;
using testing::read_records;
using testing::submit;
using particles::Particle;

// The tolerance is absolute near zero and grows with the value: 2e-4 allows 1e-3 around a wanted
// 4.
void expect_close(glm::vec3 got, glm::vec3 want, float tolerance, const std::string& what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], tolerance * (1.0f + std::abs(want[c]))) << what << " [" << c << "]";
  }
}

// Each emitter's living particles as the host steps them, by spawn index.
struct HostEmitter {
  // Births so far, and so the spawn index of the next one; deaths do not lower it.
  std::uint32_t spawned = 0;
  std::map<std::uint32_t, Particle> alive;

  // Steps and removes the older particles before adding the new ones. The other way round, a
  // newborn would be moved by its own part of the frame and then by a whole frame more.
  void frame(const particles::Emitter& e, float seconds, const ref::Air& air) {
    for (auto it = alive.begin(); it != alive.end();) {
      it->second = ref::step(it->second, e, seconds, air);
      // A particle dies in the step that brings its age up to its lifetime. erase hands back the
      // next entry, so the loop does not advance twice.
      it = it->second.age >= it->second.lifetime ? alive.erase(it) : std::next(it);
    }
    const std::uint32_t n = e.spawn_request;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Particle born = ref::spawn_particle(e, spawned + i);
      // A newborn goes through the same step over only the time since its birth. Its lifetime is
      // not checked until the next frame.
      alive[spawned + i] = ref::step(born, e, ref::spawn_elapsed(i, n, seconds), air);
    }
    spawned += n;
  }
};

using ParticleSimulation = testing::ParticleGpu;

// The host takes each frame's emitter record from the GPU's buffer, so its seed, transform and
// spawn count are the ones uploaded for that frame, and a mismatch points at the simulation rather
// than at differing inputs.
TEST_F(ParticleSimulation, SpawnAndUpdateFollowTheHostStepOverFrames) {
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter ball
  spawn rate=200
  shape sphere 0.5
  offset 0 1 0
  lifetime 0.15 0.3
  velocity 1 4 0 cone=30 spread=0.3
  size 0.1 0.2
  gravity
  drag 0.5
emitter shell
  spawn rate=150 burst=7
  shape sphere 0.3 surface
  velocity 0 2 0 cone=180
  drag 0.05
emitter crate
  spawn rate=100
  shape box 1 2 3
  velocity 0 0 -1
  gravity 2
emitter stirred
  spawn rate=120
  velocity 0.5 1 0
  drag 2
  wind 1
  curl 0.8 scale=1.5 change=0.3
  vortex 0.7
  attract 0.5
  buoyancy 0.2
  temperature 600 900
  cooling 0.5
)");
  build(4096);
  system_.wind = {2.0f, -1.0f};
  system_.floor_height = 0.2f;
  // Points are scaled first, then turned, then moved. The uniform scale of 1.5 also reaches sizes
  // and velocities, so a missing scale in either shows up.
  const glm::mat4 transform = glm::scale(
      glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.5f, -2.0f)), 0.4f, glm::vec3(0.0f, 1.0f, 0.0f)),
      glm::vec3(1.5f));
  const auto handle = particles::add_effect(system_, effect, transform);
  ASSERT_TRUE(handle);

  std::vector<HostEmitter> host(effect.emitters.size());
  // The second frame has three substeps with forces.
  for (const float seconds : {0.05f, 0.08f, 0.1f, 0.02f}) {
    run_frame(seconds);
    const auto records = read_records<particles::Emitter>(context_, pool().emitters.get(), 0, particles::EMITTER_SLOTS);
    const auto states = states_now();
    const auto all = particles_now();
    // Read after run_frame, because step takes time as the end of the frame and subtracts the span
    // to find its start.
    const ref::Air air{system_.time, system_.wind, system_.floor_height};
    for (std::size_t k = 0; k < host.size(); ++k) {
      SCOPED_TRACE(effect.emitters[k].name + " after " + std::to_string(seconds) + " s");
      const particles::Placement& p = placement(*handle, k);
      // spawn_request in the record belongs to the frame just run, so each frame's record must be
      // used once and in order; skipping one would shift every later spawn index.
      host[k].frame(records[p.slot], seconds, air);
      EXPECT_EQ(states[p.slot].spawned, host[k].spawned);
      EXPECT_EQ(states[p.slot].spawn_count, records[p.slot].spawn_request);
      const std::vector<std::uint32_t> list = alive_list(p);
      // With equal sizes, no spawn index seen twice and each one found on the host, the two sets
      // of living particles must be the same.
      ASSERT_EQ(list.size(), host[k].alive.size());
      std::set<std::uint32_t> seen;
      // index is a place in the pool, while got.index is the spawn index. Places are used again
      // after deaths, so only the spawn index can pair a particle with the host's.
      for (const std::uint32_t index : list) {
        ASSERT_GE(index, p.start);
        ASSERT_LT(index, p.start + p.count);
        const Particle& got = all[index];
        ASSERT_TRUE(seen.insert(got.index).second) << "spawn index " << got.index << " twice";
        const auto want = host[k].alive.find(got.index);
        ASSERT_NE(want, host[k].alive.end()) << "spawn index " << got.index;
        expect_close(got.position, want->second.position, 2e-4f, "position");
        expect_close(got.previous, want->second.previous, 2e-4f, "previous");
        expect_close(got.velocity, want->second.velocity, 2e-4f, "velocity");
        // Age is a sum of the same few spans on both sides, so it is held much closer than the
        // positions, which pass through square roots, sines and exponentials.
        EXPECT_NEAR(got.age, want->second.age, 1e-6f);
        EXPECT_NEAR(got.lifetime, want->second.lifetime, 1e-6f);
        EXPECT_NEAR(got.size, want->second.size, 1e-6f);
        EXPECT_NEAR(got.temperature, want->second.temperature, 1e-3f);
        EXPECT_NEAR(got.rotation, want->second.rotation, 1e-5f);
        // None of these emitters asks for collisions, so no contact or stuck bit may appear.
        EXPECT_EQ(got.flags, 0u);
      }
    }
  }
  // Particles of the first two frames have died, and some of every kind live.
  EXPECT_LT(host[0].alive.size(), host[0].spawned);
  for (const HostEmitter& h : host) EXPECT_GT(h.alive.size(), 0u);
  // The surface shell's births are 0.3 m x 1.5 from its centre before they move.
  const particles::Emitter shell = read_records<particles::Emitter>(
      context_, pool().emitters.get(), placement(*handle, 1).slot * sizeof(particles::Emitter), 1)[0];
  // A birth depends only on the record and the index, so it can be worked out again after the
  // frames have run. The shell has no offset, so its centre is the transform's origin.
  for (std::uint32_t k = 0; k < 20; ++k) {
    EXPECT_NEAR(glm::distance(ref::spawn_particle(shell, k).position, glm::vec3(transform[3])), 0.45f, 1e-5f);
  }
}

// The budget takes the whole pool, so each birth needs a place that an earlier particle has given
// back.
TEST_F(ParticleSimulation, AFullPoolDropsWhatDoesNotFitAndItsListsStayWhole) {
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter crowd
  budget 100
  spawn rate=600 burst=150
  lifetime 0.1
  velocity 0 1 0
)");
  build(100);
  const auto handle = particles::add_effect(system_, effect, glm::mat4(1.0f));
  ASSERT_TRUE(handle);
  const particles::Placement p = placement(*handle, 0);
  ASSERT_EQ(p.count, 100u);

  // spawned and dropped are totals since the start; free and alive are the counts after the frame.
  struct Frame {
    std::uint32_t spawned, dropped, free, alive;
  };
  // 180 wanted, 100 placed; none free for the next two frames' 30; the
  // third frame frees them all, the fourth spawns again.
  const Frame frames[] = {{100, 80, 0, 100}, {100, 110, 0, 100}, {100, 140, 100, 0}, {130, 140, 70, 30}};
  // Born up to 0.05 s before the first frame ends, the particles are still under 0.1 s old after
  // the second and past it in the third. Births cannot use places freed in the same frame: the
  // third still drops its 30, from 110 to 140, though it ends with 100 free.
  for (const Frame& f : frames) {
    run_frame(0.05f);
    const particles::EmitterState s = states_now()[p.slot];
    EXPECT_EQ(s.spawned, f.spawned);
    EXPECT_EQ(s.dropped, f.dropped);
    EXPECT_EQ(s.free_count, f.free);
    const std::vector<std::uint32_t> alive = alive_list(p);
    EXPECT_EQ(alive.size(), f.alive);
    // The alive list and the free list's live entries share out the slice.
    std::vector<std::uint32_t> every = alive;
    // Only the first free_count words are read, as entries beyond them no longer count.
    const std::vector<std::uint32_t> free = words(pool().free_lists, p.start, s.free_count);
    every.insert(every.end(), free.begin(), free.end());
    std::sort(every.begin(), every.end());
    std::vector<std::uint32_t> slice(p.count);
    std::iota(slice.begin(), slice.end(), p.start);
    // Equality after sorting shows both that no place is lost and that none is listed twice,
    // within one list or across the two.
    EXPECT_EQ(every, slice);
    // The draw and the light dispatch follow the alive count; other slots draw nothing.
    const std::vector<std::uint32_t> indirect = words(pool().indirect, 0, particles::INDIRECT_WORDS);
    // Each slot has four words of draw arguments from word 12 on: 6 vertices, one instance per
    // living particle, and zero for the first vertex and first instance.
    EXPECT_THAT(std::vector(indirect.begin() + 12 + 4 * p.slot, indirect.begin() + 16 + 4 * p.slot),
                ::testing::ElementsAre(6, f.alive, 0, 0));
    // Slot 9 holds no emitter, so its instance count must stay 0.
    EXPECT_THAT(std::vector(indirect.begin() + 12 + 4 * 9, indirect.begin() + 16 + 4 * 9),
                ::testing::ElementsAre(6, 0, 0, 0));
    // Rounded up to groups of 64: 100 alive take 2, 30 take 1 and none take 0.
    EXPECT_EQ(indirect[6], (f.alive + 63) / 64);
  }
  // The last frame updated 0 and spawned 30: one spawn workgroup.
  const std::vector<std::uint32_t> dispatches = words(pool().indirect, 0, 6);
  // The first three words are the spawn dispatch and the next three the update's. An x of 0 makes
  // the update do no work, while y and z stay 1.
  EXPECT_THAT(dispatches, ::testing::ElementsAre(1, 1, 1, 0, 1, 1));
  // Reserved follows the budgets handed out, so it stays 100 though only 30 particles live.
  EXPECT_EQ(particles::stats(system_).reserved, 100u);
}

// The statistics come back through the read-back's mapping.
TEST_F(ParticleSimulation, StatisticsCountWhatTheEmittersInUseDid) {
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter a
  budget 40
  spawn burst=50
  lifetime 5
emitter b
  spawn rate=100
  lifetime 5
)");
  build(1000);
  ASSERT_TRUE(particles::add_effect(system_, effect, glm::mat4(1.0f)));
  for (int i = 0; i < 2; ++i) {
    run_frame(0.1f);
    const auto commands = encoder(context_);
    // The copy must be recorded and submitted before the mapping is asked for, since a mapped
    // buffer cannot be used by a submission. The mapping completes later, hence the polling.
    particles::read_stats(system_, commands);
    submit(context_, commands);
    particles::request_stats_map(system_);
    ASSERT_TRUE(poll_until(context_, [&] { return system_.stats_share->mapped.load(); }));
  }
  // a: 40 placed, 10 dropped once; b: 10 a frame, its budget cut to what
  // was left of the pool.
  EXPECT_EQ(particles::stats(system_), (particles::ParticleStats{60, 10, 60, 2, 1000, 1000}));
  EXPECT_FALSE(system_.stats_share->in_flight);
}

TEST_F(ParticleSimulation, PipelinesAndBuffersAreMadeInTheFirstFrameWithAnEffect) {
  // Pipelines of its own: the shared ones may have been made by another test.
  const auto own = particles::make_pipelines(context_, shared_->environment_layout, shared_->waterline_layout);
  build(100000);
  system_ = particles::make_system(context_, own, 100000, environment_->frame, lights_);
  // Not the opposite of all_made: if only some pipelines exist both are false, so each state needs
  // a check of its own.
  const auto none_made = [&] {
    return !own->plan && !own->finish && !own->spawn && !own->update && !own->sort && !own->collide && !own->light &&
           !own->draw && !own->solid && !own->depth_copy;
  };
  const auto all_made = [&] {
    return own->plan && own->finish && own->spawn && own->update && own->sort && own->collide && own->light &&
           own->draw && own->solid && own->depth_copy;
  };
  EXPECT_TRUE(none_made());
  run_frame(0.1f);
  EXPECT_TRUE(none_made()) << "a frame without effects makes nothing";
  EXPECT_FALSE(system_.buffers);

  ASSERT_TRUE(particles::add_effect(system_, testing::parse_effect("emitter a\n  spawn burst=10\n  lifetime 5\n"),
                                    glm::mat4(1.0f)));
  // The passes are switched on here because all_made below also asks for the pipelines beyond the
  // plain simulation.
  run_frame(0.1f, testing::Passes{true, true, true});
  EXPECT_TRUE(all_made());
  ASSERT_TRUE(system_.buffers);
  EXPECT_EQ(pool().capacity, particles::buffer_capacity(system_));
  EXPECT_LT(pool().capacity, system_.pool_size) << "the buffers hold what the effect asks, not the whole pool";
  const auto commands = encoder(context_);
  particles::read_stats(system_, commands);
  submit(context_, commands);
  particles::request_stats_map(system_);
  ASSERT_TRUE(poll_until(context_, [&] { return system_.stats_share->mapped.load(); }));
  EXPECT_EQ(particles::stats(system_).spawned, 10u) << "the effect ran in the frame that made them";
}

TEST_F(ParticleSimulation, GrowingBuffersKeepWhatTheyHeld) {
  const particles::ParticleEffect steady = testing::parse_effect(R"(
emitter a
  budget 40
  spawn rate=100
  lifetime 5
  velocity 0 1 0
)");
  const particles::ParticleEffect large = testing::parse_effect(R"(
emitter b
  budget 1000
  spawn burst=30
  lifetime 5
)");
  build(100000);
  const auto first = particles::add_effect(system_, steady, glm::mat4(1.0f));
  ASSERT_TRUE(first);
  run_frame(0.1f);
  run_frame(0.1f);
  // The budget of 40 gets a capacity of 64; with the second effect the budgets come to 1040 and
  // the capacity to 2048, in both cases the next power of two.
  ASSERT_EQ(pool().capacity, 64u);
  const particles::Placement a = placement(*first, 0);
  // The state keeps two alive counts, one for each alive list, and parity picks the one the last
  // frame wrote.
  ASSERT_EQ(states_now()[a.slot].alive[system_.parity], 20u);

  // A larger effect: the update grows the buffers, and the first goes on
  // from where it was while the second starts.
  const auto second = particles::add_effect(system_, large, glm::mat4(1.0f));
  ASSERT_TRUE(second);
  run_frame(0.1f);
  EXPECT_EQ(pool().capacity, 2048u);
  const particles::Placement b = placement(*second, 0);
  const std::vector<particles::EmitterState> states = states_now();
  // Three frames at 100 a second make 30. A first emitter started over by the growth would show
  // only 10, and its free count would not be 40 - 30 = 10.
  EXPECT_EQ(states[a.slot].spawned, 30u);
  EXPECT_EQ(states[a.slot].alive[system_.parity], 30u);
  EXPECT_EQ(states[a.slot].free_count, 10u);
  EXPECT_EQ(states[b.slot].spawned, 30u);
  std::vector<std::uint32_t> listed = alive_list(a);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "each particle once";
  EXPECT_TRUE(std::all_of(listed.begin(), listed.end(),
                          [&](std::uint32_t i) { return i >= a.start && i < a.start + a.count; }));
  // Each listed particle has been stepped at least once, so an age of 0 would mean a record lost
  // in the move.
  for (const std::uint32_t i : listed) EXPECT_GT(particles_now()[i].age, 0.0f) << i;

  // Growing again keeps every byte, each alive list at its new place.
  const auto bytes_of = [&](const webgpu::Buffer& buffer, std::uint64_t first_word, std::size_t words_count) {
    return words(buffer, first_word, words_count);
  };
  // The capacity before growing, kept so that the later reads compare only the part that existed
  // then.
  const std::uint32_t n = pool().capacity;
  const std::size_t particle_words = sizeof(particles::Particle) / 4;
  const std::size_t light_words = sizeof(particles::ParticleLight) / 4;
  const auto particles_before = bytes_of(pool().particles, 0, n * particle_words);
  const auto free_before = bytes_of(pool().free_lists, 0, n);
  // The two alive lists lie end to end, the second starting at the capacity. Growing from 2048 to
  // 4096 therefore has to move the second from word 2048 to word 4096, which a plain copy of the
  // bytes would miss.
  const auto alive_before = bytes_of(pool().alive_lists, 0, 2 * n);
  const auto light_before = bytes_of(pool().light, 0, n * light_words);
  const auto states_before = bytes_of(pool().states, 0, particles::STATES_BYTES / 4);
  const auto curves_before = bytes_of(pool().curves, 0, particles::CURVES_BYTES / 4);
  particles::grow_buffers(system_, context_, 4096);
  ASSERT_EQ(pool().capacity, 4096u);
  EXPECT_EQ(bytes_of(pool().particles, 0, n * particle_words), particles_before);
  EXPECT_EQ(bytes_of(pool().free_lists, 0, n), free_before);
  EXPECT_EQ(bytes_of(pool().alive_lists, 0, n), std::vector(alive_before.begin(), alive_before.begin() + n));
  EXPECT_EQ(bytes_of(pool().alive_lists, 4096, n), std::vector(alive_before.begin() + n, alive_before.end()));
  EXPECT_EQ(bytes_of(pool().light, 0, n * light_words), light_before);
  EXPECT_EQ(bytes_of(pool().states, 0, particles::STATES_BYTES / 4), states_before);
  EXPECT_EQ(bytes_of(pool().curves, 0, particles::CURVES_BYTES / 4), curves_before);
  // Smaller or equal asks change nothing.
  particles::grow_buffers(system_, context_, 1000);
  EXPECT_EQ(pool().capacity, 4096u);
}

}  // namespace
}  // namespace tarnwick::render
