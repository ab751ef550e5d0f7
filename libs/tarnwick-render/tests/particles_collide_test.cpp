// The particles' collisions on the GPU: bouncing, sticking, dying and
// sliding on a hand-drawn depth and normal image; events sent from a wall
// spawning another emitter's particles the next frame, and those past the
// capacity dropped and counted; water hits over a hand-filled water-line map
// and none without a sea; and the distance field's contacts on a
// hand-filled GI atlas.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

#include "particles_reference.h"
#include "particles_testing.h"

namespace tarnwick::render {
namespace {

namespace ref = testing::particle_ref;
using particles::Particle;
using testing::OpaqueImage;
using testing::Passes;

constexpr OpaqueImage::Plane GROUND{{0.0f, 1.0f, 0.0f}, 0.0f};
// The plane x = 1, facing -x.
constexpr OpaqueImage::Plane WALL{{-1.0f, 0.0f, 0.0f}, -1.0f};

using ParticleCollision = testing::ParticleGpu;

Particle moving(glm::vec3 from, glm::vec3 to, std::optional<glm::vec3> remembered) {
  Particle p;
  p.previous = from;
  p.position = to;
  p.size = 0.1f;
  p.lifetime = 1.0f;
  if (remembered) p.flags = ref::pack_contact(*remembered);
  return p;
}


void expect_near(glm::vec3 got, glm::vec3 want, float tolerance = 1e-4f) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "component " << c;
}

// The collision's field test run on given particles, over an environment
// whose GI atlas holds a hand-filled distance field in its finest level.
class FieldProbe {
 public:
  // `call`: the contact of particle `p` with `remembered`.
  FieldProbe(const gpu::GpuContext& context, const testing::ParticleShared& shared, std::string_view call)
      : context_(context), environment_layout_(shared.environment_layout) {
    const std::string text = shaders::source("particles/collide.wgsl") + R"(
@group(0) @binding(9) var<storage, read_write> probe_out: array<vec4f>;
@group(0) @binding(10) var<storage, read> probe_in: array<Particle>;
@compute @workgroup_size(1)
fn probe(@builtin(workgroup_id) id: vec3u) {
    let p = probe_in[id.x];
    var remembered = vec3f(0.0);
    if ((p.flags & PARTICLE_IN_CONTACT) != 0u) {
        remembered = unpack_contact(p.flags);
    }
    let c = CALL;
    probe_out[2u * id.x] = vec4f(c.point, select(0.0, 1.0, c.hit));
    probe_out[2u * id.x + 1u] = vec4f(c.normal, select(0.0, 1.0, c.near));
}
)";
    const std::string with_call = shaders::replace_all(text, "CALL", call);
    own_layout_ = vg::LayoutEntries(WGPUShaderStage_Compute).skip_to(9).storage(false).storage(true).finish(context, "probe");
    const std::array<WGPUBindGroupLayout, 4> layouts = {own_layout_.get(), environment_layout_.get(),
                                                        shared.pipelines->opaque_scene_layout.get(),
                                                        shared.waterline_layout.get()};
    const webgpu::ShaderModule module = shaders::module_from_text(context.device, with_call, "field probe");
    pipeline_ = gpu::compute_pipeline(context, "field probe", module, "probe", layouts);
  }

  struct Contact {
    bool hit = false;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    bool near = false;
  };

  // `opaque` and `water`: groups 2 and 3.
  std::vector<Contact> run(const testing::EnvironmentData& in, const std::vector<Particle>& particles,
                           const webgpu::BindGroup& opaque, const webgpu::BindGroup& water) const {
    const testing::EnvironmentGroup environment(context_, environment_layout_, in);
    const webgpu::Buffer input = testing::storage_with(context_, std::as_bytes(std::span(particles)));
    const webgpu::Buffer out =
        testing::storage_with(context_, std::vector<std::byte>(particles.size() * 2 * sizeof(glm::vec4)));
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(out), gpu::Resource::of(input)};
    std::vector<WGPUBindGroupEntry> entries;
    for (std::uint32_t i = 0; i < 2; ++i) {
      WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
      e.binding = 9 + i;
      e.buffer = resources[i].buffer;
      e.size = WGPU_WHOLE_SIZE;
      entries.push_back(e);
    }
    WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    desc.layout = own_layout_.get();
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    const auto own = webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(context_.device.get(), &desc));
    const auto commands = testing::encoder(context_);
    {
      const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
      wgpuComputePassEncoderSetPipeline(pass.get(), pipeline_.get());
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, own.get(), 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.group.get(), 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 2, opaque.get(), 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 3, water.get(), 0, nullptr);
      wgpuComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<std::uint32_t>(particles.size()), 1, 1);
      wgpuComputePassEncoderEnd(pass.get());
    }
    testing::submit(context_, commands);
    const auto values = testing::read_records<glm::vec4>(context_, out.get(), 0, particles.size() * 2);
    std::vector<Contact> contacts;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      contacts.push_back({values[i].w > 0.5f, glm::vec3(values[i]), glm::vec3(values[i + 1]), values[i + 1].w > 0.5f});
    }
    return contacts;
  }

 private:
  gpu::GpuContext context_;
  webgpu::BindGroupLayout environment_layout_;
  webgpu::BindGroupLayout own_layout_;
  webgpu::ComputePipeline pipeline_;
};

// An environment whose finest GI level, 16 voxels of 0.2 m around the
// origin, holds the signed distance `field` gives; the coarser levels are
// out of reach.
testing::EnvironmentData atlas_of(float (*field)(glm::vec3)) {
  constexpr std::uint32_t N = 16;
  testing::EnvironmentData in;
  in.volume.resolution = N;
  in.volume.inv_resolution = 1.0f / N;
  in.volume.levels[0] = glm::vec4(-1.6f, -1.6f, -1.6f, 0.2f);
  in.atlas = testing::Image::filled(N, N, N * gi::volume::VOLUME_LEVELS, glm::vec4(0.0f));
  for (std::uint32_t z = 0; z < N; ++z)
    for (std::uint32_t y = 0; y < N; ++y)
      for (std::uint32_t x = 0; x < N; ++x) {
        const glm::vec3 centre = glm::vec3(-1.6f) + (glm::vec3(x, y, z) + 0.5f) * 0.2f;
        in.atlas.at(x, y, z).w = field(centre);
      }
  return in;
}

TEST_F(ParticleCollision, BounceStickKillAndSlideOnTheDrawnGround) {
  // Each falls (or, the last, slides) onto the ground 5 cm below its
  // radius within the first half frame.
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter bouncer
  budget 4
  spawn burst=1
  lifetime 5
  velocity 0 -5 0
  size 0.1
  collide depth bounce restitution=0.5 friction=0
emitter sticker
  budget 4
  spawn burst=1
  lifetime 5
  velocity 0 -5 0
  size 0.1
  collide depth stick
emitter doomed
  budget 4
  spawn burst=1
  lifetime 5
  velocity 0 -5 0
  size 0.1
  collide depth kill
emitter slider
  budget 4
  spawn burst=1
  lifetime 5
  velocity 1 -0.02 0
  size 0.1
  collide depth bounce friction=0.5
)");
  build(256, OpaqueImage::of(camera_, {GROUND}, frame_index_));
  std::vector<particles::EffectHandle> handles;
  const float xs[] = {-0.6f, -0.2f, 0.2f, 0.6f};
  const float heights[] = {0.2f, 0.2f, 0.2f, 0.05f};
  for (std::size_t k = 0; k < effect.emitters.size(); ++k) {
    particles::ParticleEffect one;
    one.emitters = {effect.emitters[k]};
    const auto h = particles::add_effect(system_, one, testing::at({xs[k], heights[k], 0.0f}));
    ASSERT_TRUE(h);
    handles.push_back(*h);
  }
  run_frame(0.1f, Passes{true});
  const std::vector<Particle> all = particles_now();
  const auto particle = [&](std::size_t k) { return only_particle(all, placement(handles[k], 0)); };
  const std::uint32_t up = ref::pack_contact({0.0f, 1.0f, 0.0f});

  // Leaves at half its speed from its radius above the ground.
  const Particle bounced = particle(0);
  expect_near(bounced.position, {-0.6f, 0.05f, 0.0f});
  expect_near(bounced.velocity, {0.0f, 2.5f, 0.0f});
  EXPECT_EQ(bounced.flags, up);
  EXPECT_LT(bounced.age, bounced.lifetime);
  const Particle stuck = particle(1);
  expect_near(stuck.position, {-0.2f, 0.05f, 0.0f});
  EXPECT_EQ(stuck.velocity, glm::vec3(0.0f));
  EXPECT_EQ(stuck.flags, up | particles::PARTICLE_STUCK);
  const Particle killed = particle(2);
  EXPECT_EQ(killed.age, killed.lifetime);
  expect_near(killed.position, {0.2f, -0.05f, 0.0f});
  // Slower into the ground than it could bounce: it rests on it and slides,
  // the friction taking half the speed the ground took away.
  const Particle slid = particle(3);
  expect_near(slid.position, {0.65f, 0.05f, 0.0f});
  expect_near(slid.velocity, {1.0f - 0.5f * 0.02f, 0.0f, 0.0f});
  EXPECT_EQ(slid.flags, up);

  // Next frame the stuck one stays, the killed one is freed, and the
  // bounced one, flying off, forgets the ground.
  set_opaque(OpaqueImage::of(camera_, {GROUND}, frame_index_));
  run_frame(0.05f, Passes{true});
  const std::vector<Particle> later = particles_now();
  EXPECT_EQ(only_particle(later, placement(handles[1], 0)).position, stuck.position);
  EXPECT_THAT(alive_list(placement(handles[2], 0)), ::testing::IsEmpty());
  EXPECT_EQ(only_particle(later, placement(handles[0], 0)).flags, 0u);
}

TEST_F(ParticleCollision, HitsOnAWallSpawnAnotherEmitterNextFrameAndEventsPastTheCapacityAreDropped) {
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter drops
  budget 400
  spawn burst=300
  lifetime 5
  velocity 3 0 0
  size 0.02
  collide depth kill event=splash
emitter splashes
  spawn event=splash count=2
  lifetime 5
  velocity 0 5 0
)");
  build(2048, OpaqueImage::of(camera_, {GROUND, WALL}, frame_index_));
  const auto handle = particles::add_effect(system_, effect, testing::at({0.99f, 0.5f, 0.0f}));
  ASSERT_TRUE(handle);
  const particles::Placement drops = placement(*handle, 0);
  const particles::Placement splashes = placement(*handle, 1);

  // Every drop reaches the wall within the frame and dies on it.
  run_frame(0.05f, Passes{true});
  std::vector<Particle> all = particles_now();
  for (const std::uint32_t index : alive_list(drops)) {
    EXPECT_EQ(all[index].age, all[index].lifetime);
    EXPECT_EQ(all[index].flags, ref::pack_contact({-1.0f, 0.0f, 0.0f}));
  }
  EXPECT_EQ(states_now()[splashes.slot].event_count, 300u);
  EXPECT_TRUE(alive_list(splashes).empty());

  // 256 events heard, two particles each; 44 lost, two particles each.
  const float seconds = 0.04f;
  set_opaque(OpaqueImage::of(camera_, {GROUND, WALL}, frame_index_));
  run_frame(seconds, Passes{true});
  const std::vector<particles::EmitterState> states = states_now();
  EXPECT_EQ(states[splashes.slot].spawned, 512u);
  EXPECT_EQ(states[splashes.slot].dropped, 88u);
  EXPECT_EQ(states[splashes.slot].events_in, 256u);
  EXPECT_EQ(states[drops.slot].free_count, 400u) << "the dead drops are freed";
  EXPECT_TRUE(alive_list(drops).empty());

  // Born on the wall where the drops hit it, sprayed away from it along its
  // normal (the emitter's +y), remembering it.
  all = particles_now();
  const auto records = testing::read_records<particles::Emitter>(context_, pool().emitters.get(),
                                                                 splashes.slot * sizeof(particles::Emitter), 1);
  const std::vector<std::uint32_t> born = alive_list(splashes);
  ASSERT_EQ(born.size(), 512u);
  for (const std::uint32_t index : born) {
    const Particle& got = all[index];
    Particle want = ref::event_particle(records[0], got.index, {1.0f, 0.5f, 0.0f}, {-1.0f, 0.0f, 0.0f});
    want = ref::step(want, records[0], ref::spawn_elapsed(got.index, 512, seconds), {});
    expect_near(got.position, want.position);
    expect_near(got.velocity, want.velocity);
    EXPECT_NEAR(got.velocity.x, -5.0f, 1e-4f);
    EXPECT_EQ(got.flags, ref::pack_contact({-1.0f, 0.0f, 0.0f}));
  }
}

TEST_F(ParticleCollision, WaterStopsWhatFallsOnItsMappedLineAndNothingWithoutASea) {
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter drop
  budget 4
  spawn burst=1
  lifetime 5
  velocity 0 -5 0
  size 0.1
  collide water stick
emitter bubble
  budget 4
  spawn burst=1
  lifetime 5
  velocity 0 1 0
  size 0.1
  collide water stick
)");
  struct Case {
    std::optional<float> sea;
    bool hit;
  };
  for (const Case c : {Case{0.0f, true}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.sea ? "a sea" : "no sea");
    sea_level_ = c.sea;
    build(64);
    // The sea stands 0.5 m above its calm level across the map's window.
    set_water(std::vector<glm::vec2>(testing::SIDE * testing::SIDE, glm::vec2(0.6f, 0.5f)), glm::vec2(-32.0f));
    particles::ParticleEffect drop;
    drop.emitters = {effect.emitters[0]};
    particles::ParticleEffect bubble;
    bubble.emitters = {effect.emitters[1]};
    const auto falling = particles::add_effect(system_, drop, testing::at({3.0f, 0.6f, -2.0f}));
    const auto rising = particles::add_effect(system_, bubble, testing::at({3.0f, -0.5f, 2.0f}));
    ASSERT_TRUE(falling && rising);
    run_frame(0.1f, Passes{true});
    const std::vector<Particle> all = particles_now();
    const Particle d = only_particle(all, placement(*falling, 0));
    if (c.hit) {
      expect_near(d.position, {3.0f, 0.55f, -2.0f});
      EXPECT_EQ(d.flags, ref::pack_contact({0.0f, 1.0f, 0.0f}) | particles::PARTICLE_STUCK);
    } else {
      expect_near(d.position, {3.0f, 0.35f, -2.0f});
      EXPECT_EQ(d.flags, 0u);
    }
    // Deeper than the tolerance under the water: it stays under.
    const Particle b = only_particle(all, placement(*rising, 0));
    expect_near(b.position, {3.0f, -0.45f, 2.0f});
    EXPECT_EQ(b.flags, 0u);
  }
}

TEST_F(ParticleCollision, TheDistanceFieldHoldsParticlesOnTheSideTheyRemember) {
  build(64);
  const FieldProbe probe(context_, *shared_, "field_contact(p, p.size * 0.5, remembered)");
  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const glm::vec3 out_of_wall(-1.0f, 0.0f, 0.0f);
  struct Case {
    const char* name;
    float (*field)(glm::vec3);
    Particle particle;
    bool hit;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    bool near = false;
  };
  const auto floor = [](glm::vec3 p) { return p.y; };
  // The plane x = 0, open towards -x.
  const auto wall = [](glm::vec3 p) { return -p.x; };
  const Case cases[] = {
      {"falling onto the floor", floor, moving({0.0f, 0.2f, 0.0f}, {0.0f, -0.05f, 0.0f}, std::nullopt), true,
       {0.0f, 0.0f, 0.0f}, up, true},
      {"sinking while it slides on the floor", floor, moving({0.0f, 0.05f, 0.0f}, {0.1f, 0.04f, 0.0f}, up), true,
       {0.1f, 0.0f, 0.0f}, up, true},
      {"leaving the floor", floor, moving({0.0f, 0.05f, 0.0f}, {0.0f, 0.08f, 0.0f}, up), false, {}, {}, true},
      {"flying into the wall", wall, moving({-0.5f, 0.3f, 0.0f}, {0.02f, 0.3f, 0.0f}, std::nullopt), true,
       {0.0f, 0.3f, 0.0f}, out_of_wall, true},
      // Born on the wall by an event: it is held on its side, not pulled through.
      {"remembering the wall", wall, moving({-0.06f, 0.3f, 0.0f}, {0.02f, 0.25f, 0.0f}, out_of_wall), true,
       {-0.01f, 0.25f, 0.0f}, out_of_wall, true},
      // Born within reach with no side known: left alone.
      {"not knowing its side", wall, moving({-0.06f, 0.3f, 0.0f}, {0.02f, 0.25f, 0.0f}, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = probe.run(atlas_of(c.field), {c.particle}, targets_.opaque_scene, water_group_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hit, c.hit);
    EXPECT_EQ(got[0].near, c.near);
    if (!c.hit) continue;
    expect_near(got[0].point, c.point, 3e-3f);
    expect_near(got[0].normal, c.normal, 1e-3f);
  }
  // The stand-in volume's levels are out of reach: no contact anywhere.
  const auto none =
      probe.run(testing::EnvironmentData{}, {cases[0].particle, cases[4].particle}, targets_.opaque_scene, water_group_);
  for (const auto& c : none) EXPECT_FALSE(c.hit || c.near);
}

}  // namespace
}  // namespace tarnwick::render
