// The particle records as the shaders see them: every field of every record
// read back through its WGSL twin, word for word; and the buffers made for a
// capacity, with the last emitter slot's place in them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "particles_testing.h"

namespace tarnwick::render {
namespace {

using testing::Passes;

// Words that are all normal floats, different in every place.
std::vector<std::uint32_t> distinct_words(std::size_t count, std::uint32_t first) {
  // The value at place i is the bit pattern of the float 1 + first + i, so with first = 0 the
  // words hold 1.0, 2.0, 3.0 and so on. Normal floats matter because many fields pass through the
  // shader as f32, where a subnormal may be flushed to zero and a NaN may lose its bits. No word
  // is zero, so an output word that was never written can't match.
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(std::bit_cast<std::uint32_t>(1.0f + first + i));
  return words;
}

// One C++ record paired with the shader code that unpacks it. The statements in fields must append
// exactly as many words as the struct holds, padding included, and in memory order, because the
// result is compared with the input by position.
struct Record {
  const char* type;    // the WGSL struct
  std::size_t words;   // its size in words
  const char* fields;  // WGSL statements appending every field, in order, with put()
};

using ParticleRecordsOnGpu = testing::ParticleGpu;

// Fills one record with distinct words on the CPU, lets a compute shader read it field by field
// through the WGSL struct, and expects the same sequence back. A field at another offset in the
// shader returns a neighbour's word, so the mismatch shows where the layouts part.
TEST_F(ParticleRecordsOnGpu, EveryFieldReadsBackThroughItsShaderTwin) {
  const Record records[] = {
      {"Emitter", sizeof(particles::Emitter) / 4, R"(
    for (var c = 0u; c < 4u; c++) { put4(bitcast<vec4u>(records[0].transform[c])); }
    put4(bitcast<vec4u>(records[0].shape_size)); put4(bitcast<vec4u>(records[0].offset_cone));
    put4(bitcast<vec4u>(records[0].velocity_spread)); put4(bitcast<vec4u>(records[0].acceleration_drag));
    put4(bitcast<vec4u>(records[0].lifetime_size)); put4(bitcast<vec4u>(records[0].color));
    put(records[0].base); put(records[0].budget); put(records[0].spawn_request); put(records[0].seed); put(records[0].shape_kind); put(records[0].flags);
    put(bitcast<u32>(records[0].soft)); put(bitcast<u32>(records[0].scale));
    put4(bitcast<vec4u>(records[0].temperature_glow)); put4(bitcast<vec4u>(records[0].phase)); put4(bitcast<vec4u>(records[0].wind_curl));
    put4(bitcast<vec4u>(records[0].buoyancy_attract_vortex)); put4(bitcast<vec4u>(records[0].restitution_friction));
    put(records[0].collide_against); put(records[0].response); put(records[0].event_target); put(records[0].event_spawn);)"},
      {"Particle", sizeof(particles::Particle) / 4, R"(
    put3(bitcast<vec3u>(records[0].position)); put(bitcast<u32>(records[0].age)); put3(bitcast<vec3u>(records[0].velocity));
    put(bitcast<u32>(records[0].lifetime)); put3(bitcast<vec3u>(records[0].previous)); put(bitcast<u32>(records[0].size)); put(records[0].index);
    put(bitcast<u32>(records[0].rotation)); put(bitcast<u32>(records[0].temperature)); put(records[0].flags);)"},
      {"EmitterState", sizeof(particles::EmitterState) / 4, R"(
    put(atomicLoad(&records[0].free_count)); put(atomicLoad(&records[0].alive[0]));
    put(atomicLoad(&records[0].alive[1])); put(records[0].spawned); put(records[0].dropped); put(records[0].spawn_count); put(records[0].spawn_first);
    put(records[0].spawn_index); put(records[0].update_count); put(records[0].spawn_start); put(records[0].update_start); put(records[0].light_start);
    put(atomicLoad(&records[0].event_count)); put(records[0].events_in); put(records[0]._pad0); put(records[0]._pad1);)"},
      {"Event", sizeof(particles::Event) / 4, R"(
    put3(bitcast<vec3u>(records[0].position)); put(bitcast<u32>(records[0]._pad0)); put3(bitcast<vec3u>(records[0].normal));
    put(bitcast<u32>(records[0]._pad1));)"},
      {"SimParams", sizeof(particles::SimParams) / 4, R"(
    put(bitcast<u32>(records[0].seconds)); put(records[0].parity); put(records[0].capacity); put(records[0].light_interval); put(records[0].ray_steps);
    put(bitcast<u32>(records[0].time)); put(bitcast<u32>(records[0].wind.x)); put(bitcast<u32>(records[0].wind.y));
    put4(bitcast<vec4u>(records[0].camera_position)); put4(bitcast<vec4u>(records[0].camera_forward));)"},
      {"ParticleLight", sizeof(particles::ParticleLight) / 4, R"(
    put4(records[0].a); put4(records[0].b);)"},
      {"DrawParams", sizeof(particles::DrawParams) / 4, R"(
    put(records[0].list_offset); put(records[0].emitter); put(records[0]._pad0); put(records[0]._pad1);)"},
  };
  for (const Record& record : records) {
    SCOPED_TRACE(record.type);
    // The draw shader holds every record's twin (the common and light ones
    // by inclusion); the probe binds group 3, which it leaves free.
    const std::string text = shaders::source("particles/draw.wgsl") + "\n@group(3) @binding(0) var<storage, read_write> records: array<" +
                             record.type + R"(>;
@group(3) @binding(1) var<storage, read_write> out: array<u32>;
var<private> cursor: u32 = 0u;
fn put(w: u32) { out[cursor] = w; cursor += 1u; }
fn put3(v: vec3u) { put(v.x); put(v.y); put(v.z); }
fn put4(v: vec4u) { put(v.x); put(v.y); put(v.z); put(v.w); }
@compute @workgroup_size(1)
fn probe() {
)" + record.fields + "\n}\n";
    // The length comes from the C++ sizeof, so the input holds exactly one record. Emitter, for
    // example, is 72 words, filled with 1.0 to 72.0.
    const std::vector<std::uint32_t> in = distinct_words(record.words, 0);
    const webgpu::Buffer input = testing::storage_with(context_, std::as_bytes(std::span(in)));
    // The output starts as zeros and has the input's size, so a field left out of the statements
    // leaves a zero at the end and fails the comparison.
    const webgpu::Buffer output = testing::storage_with(context_, std::vector<std::byte>(in.size() * 4));
    const webgpu::ShaderModule module = shaders::module_from_text(context_.device, text, "record probe");
    // Both bindings are read_write in the shader. WGSL allows atomics in storage only with that
    // access, and EmitterState has atomic fields even though the probe only loads them.
    const webgpu::BindGroupLayout layout =
        vg::LayoutEntries(WGPUShaderStage_Compute).storage(false).storage(false).finish(context_, "record probe");
    const webgpu::BindGroupLayout none = vg::LayoutEntries(WGPUShaderStage_Compute).finish(context_, "none");
    // The array index is the group number, so the probe's layout has to sit last to become group
    // 3. Groups 0 to 2 can be empty because a pipeline layout must cover only the bindings its
    // entry point uses, and probe touches none of the draw shader's own.
    const std::array<WGPUBindGroupLayout, 4> layouts = {none.get(), none.get(), none.get(), layout.get()};
    const webgpu::ComputePipeline pipeline = gpu::compute_pipeline(context_, "record probe", module, "probe", layouts);
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(input), gpu::Resource::of(output)};
    const webgpu::BindGroup group = gpu::bind_group(context_, "record probe", layout, resources);
    const webgpu::BindGroup empty = gpu::bind_group(context_, "none", none, std::span<const gpu::Resource>{});
    const auto commands = testing::encoder(context_);
    {
      const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
      wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
      for (std::uint32_t g = 0; g < 3; ++g) wgpuComputePassEncoderSetBindGroup(pass.get(), g, empty.get(), 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 3, group.get(), 0, nullptr);
      // A single invocation does all the writing. The cursor is private to an invocation and
      // starts at 0, so a second one would write the same places again rather than carry on.
      wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
      wgpuComputePassEncoderEnd(pass.get());
    }
    // The pass has ended and its handle is released by the scope above before the commands are
    // submitted.
    testing::submit(context_, commands);
    // The comparison is on integer words, so it is exact to the bit, with no float tolerance.
    EXPECT_EQ(testing::read_records<std::uint32_t>(context_, output.get(), 0, in.size()), in);
  }
}

TEST_F(ParticleRecordsOnGpu, BuffersFollowTheCapacityAndTheLastSlotHasItsPlace) {
  build(64);
  // 64 one-particle emitters: every slot in use.
  particles::ParticleEffect effect;
  // Eight emitters per effect, added eight times below, give 64 slots with a budget of one
  // particle each, which uses up the capacity of 64 exactly. The lifetime of 5 far outlasts the
  // single 0.02 step, so the particles are still alive when the buffers are read.
  for (int k = 0; k < 8; ++k) {
    particles::ParticleEmitter e;
    e.name = "e" + std::to_string(k);
    e.budget = 1;
    e.burst = particles::EffectValue::constant(1.0f);
    e.lifetime = {particles::EffectValue::constant(5.0f), particles::EffectValue::constant(5.0f)};
    effect.emitters.push_back(e);
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(particles::add_effect(system_, effect, glm::mat4(1.0f)));
  EXPECT_EQ(system_.buffers, std::nullopt) << "made on first use";
  run_frame(0.02f, Passes{false, true});
  // The buffers are fetched only after the frame, since the check above shows that none exist
  // before it.
  const particles::ParticleBuffers& b = pool();
  struct Size {
    const webgpu::Buffer* buffer;
    std::uint64_t bytes;
    WGPUBufferUsage usage;
  };
  constexpr auto storage = WGPUBufferUsage_Storage;
  constexpr auto src = WGPUBufferUsage_CopySrc;
  constexpr auto dst = WGPUBufferUsage_CopyDst;
  // Sizes follow from the record sizes at capacity 64: particles 64 * 64 bytes, emitters 64 * 288,
  // light 64 * 32. The free list has one word per particle (256 bytes) and the alive lists two
  // such halves (512). Draw parameters take 256 bytes per slot although the record itself has only
  // 16.
  const Size sizes[] = {
      {&b.particles, 4096, storage | src | dst},
      {&b.free_lists, 256, storage | dst | src},
      {&b.alive_lists, 512, storage | src | dst},
      {&b.states, 4096, storage | dst | src},
      {&b.emitters, 18432, storage | dst | src},
      {&b.curves, 40960, storage | dst | src},
      {&b.indirect, 1072, WGPUBufferUsage_Indirect | storage | src | dst},
      {&b.light, 2048, storage | dst | src},
      {&b.events, 524288, storage | src | dst},
      {&b.sim, 64, WGPUBufferUsage_Uniform | dst},
      {&b.draws, 16384, WGPUBufferUsage_Uniform | dst},
  };
  for (const Size& s : sizes) {
    EXPECT_EQ(wgpuBufferGetSize(s.buffer->get()), s.bytes);
    // Usage is compared for equality, so an extra flag fails as well as a missing one.
    EXPECT_EQ(wgpuBufferGetUsage(s.buffer->get()), s.usage);
  }
  EXPECT_EQ(wgpuBufferGetSize(system_.stats_share->staging.get()), 4096u);
  // Slot 63: its draw arguments from word 264, its draw parameters at byte
  // 16128, its one particle alive.
  const std::vector<std::uint32_t> words = this->words(b.indirect, 264, 4);
  // In the order of indirect draw arguments: six vertices, one instance, first vertex 0 and first
  // instance 0.
  EXPECT_THAT(words, ::testing::ElementsAre(6, 1, 0, 0));
  const particles::FrameRecords records = particles::prepare_frame(system_, camera_, 0.0f, 1.0f);
  particles::DrawParams last;
  // Byte 16128 is 63 * 256, the start of the last slot's step.
  std::memcpy(&last, records.draws.data() + 16128, sizeof last);
  EXPECT_EQ(last.emitter, 63u);
  // The offset counts entries across both halves of the alive lists: 63 is the slot's place within
  // a half, and the half is the one opposite to parity. Parity 0 gives 127 and parity 1 gives 63.
  // Parity is read after prepare_frame has returned.
  EXPECT_EQ(last.list_offset, 63u + (1 - system_.parity) * 64u);
  // The light pass lit all 64, across one workgroup each.
  EXPECT_EQ(this->words(b.indirect, 6, 1)[0], 64u);
}

}  // namespace
}  // namespace tarnwick::render
