/*
 * Checks GPU pass timing and the non-blocking read-back it rests on. Marks written into a command
 * encoder stamp the start of sections, resolve records a copy of the stamps, and request_map,
 * called after the submit, starts the mapping that a later poll completes. The timings are then
 * taken either by an explicit collect or by a later frame's resolve, and most of the tests turn on
 * that order. The last tests drive the read-back alone, through its copied and pending flags. The
 * GPU tests end by requiring that the device raised no error.
 */
#include "tarnwick/render/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "render_gpu_testing.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::profiler {
namespace {

using ::testing::IsEmpty;
using render::testing::context_of;

// Fixes the names that the literal indices in the tests below rely on, such as 13 for "cull 1" and
// 22 for the section after "water". The 216 bytes are 27 stamps of 8 bytes: one for the start of
// each of the 26 sections and one for the end of the last.
TEST(GpuSections, TwentySixInFrameOrder) {
  EXPECT_EQ(GPU_SECTIONS.size(), 26u);
  EXPECT_EQ(GPU_SECTIONS[0], "sky");
  EXPECT_EQ(GPU_SECTIONS[13], "cull 1");
  EXPECT_EQ(GPU_SECTIONS[21], "water");
  EXPECT_EQ(GPU_SECTIONS[25], "post");
  EXPECT_EQ(TIMESTAMP_BYTES, 216u);
}

TEST(GpuSections, MillisecondsFromTicksWithBackwardStepsAtZero) {
  std::array<std::uint64_t, QUERY_COUNT> stamps{};
  // Section s lasts from stamp s to stamp s + 1, so even steps of 1,000,000 ticks make it 1 ms
  // when a tick is 1 ns.
  for (std::size_t i = 0; i < stamps.size(); ++i) stamps[i] = 1'000'000 * i;
  stamps[22] = stamps[21];      // a skipped section: same stamp as the next mark
  // Stamp 5 becomes 3,999,990, so section 4 would last -10 ticks. In unsigned arithmetic that
  // difference would wrap to an enormous time, hence the zero expected for it.
  stamps[5] = stamps[4] - 10;   // a later stamp below an earlier one
  const auto ms = section_milliseconds(stamps, 1.0f);
  EXPECT_FLOAT_EQ(ms[0], 1.0f);
  EXPECT_FLOAT_EQ(ms[21], 0.0f);
  EXPECT_FLOAT_EQ(ms[4], 0.0f);
  EXPECT_FLOAT_EQ(ms[5], 2.00001f);  // from 4 ms - 10 ns to 6 ms
  // The second argument is the nanoseconds per tick: the same 1,000,000 ticks at 2 ns each make 2
  // ms.
  EXPECT_FLOAT_EQ(section_milliseconds(stamps, 2.0f)[0], 2.0f);
}

// A small compute pass to time: a few thousand hashes.
struct Work {
  webgpu::ComputePipeline pipeline;
  webgpu::BindGroup group;
  webgpu::Buffer out;
};

Work make_work(const gpu::GpuContext& context) {
  Work w;
  // Room for 4096 values of 4 bytes, one for each invocation of 64 workgroups of 64. Changing the
  // workgroup size or the dispatch count means changing this too.
  w.out = render::testing::buffer(context, 64 * 64 * 4, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  // The text is appended to the shared maths source because pcg is defined there, not here. Each
  // round of the loop hashes the result of the one before, which gives the pass a measurable
  // length.
  const auto module = shaders::module_from_text(context.device, shaders::source("common/math.wgsl") + R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {
    var h = id.x;
    for (var i = 0u; i < 256u; i++) { h = pcg(h); }
    out[id.x] = h;
}
)",
                                                "timed work");
  WGPUComputePipelineDescriptor pd = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pd.compute.module = module.get();
  pd.compute.entryPoint = webgpu::view("main");
  w.pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &pd));
  // No layout is set in the descriptor, so WebGPU derives one from the shader. The bind group has
  // to be made from that derived layout to fit this pipeline.
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(w.pipeline.get(), 0));
  const std::array<gpu::Resource, 1> resources{gpu::Resource::of(w.out)};
  w.group = gpu::bind_group(context, "timed work", layout, resources);
  return w;
}

void dispatch(const webgpu::CommandEncoder& encoder, const Work& w) {
  render::testing::dispatch(encoder, w.pipeline, w.group, 64);
}

TEST(GpuProfiler, DeviceWithoutTimestampsGetsADisabledProfilerThatWritesNothing) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  gpu::GpuContext context = context_of(gpu);
  // Each pair grants just one of the two abilities. Timing needs both, so either one missing must
  // disable the profiler.
  for (auto [query, encoder_writes] : {std::pair{false, true}, std::pair{true, false}}) {
    context.timestamp_query = query;
    context.encoder_timestamps = encoder_writes;
    GpuProfiler profiler(context);
    EXPECT_EQ(profiler.state(), GpuProfiler::Disabled);
    const auto encoder = render::testing::encoder(context);
    // The whole frame sequence runs as usual, so a caller need not ask whether the profiler is
    // enabled before calling it.
    profiler.mark(encoder, 0);
    profiler.mark(encoder, END_SECTION);
    profiler.resolve(encoder);
    render::testing::submit(context, encoder);
    profiler.request_map();
    context.poll();
    EXPECT_FALSE(profiler.slot().copied);
    EXPECT_FALSE(profiler.slot().pending);
    EXPECT_EQ(profiler.state(), GpuProfiler::Disabled);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GpuProfiler, TimesAComputePassAndReadsItBackFramesLaterWithoutWaiting) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  if (!context.timestamp_query) GTEST_SKIP() << "the test device has no timestamp queries";
  const Work work = make_work(context);
  GpuProfiler profiler(context);
  ASSERT_EQ(profiler.state(), GpuProfiler::NoTimingsYet);

  int frame = 0;
  int copies = 0;
  // The limit turns a read-back that never lands into a failure rather than a hang; with 1 ms of
  // sleep a frame it allows at least two seconds.
  for (; frame < 2000 && profiler.state() != GpuProfiler::TimingsValid; ++frame) {
    const auto encoder = render::testing::encoder(context);
    profiler.mark(encoder, 0);  // "sky"
    dispatch(encoder, work);
    profiler.mark(encoder, 13);  // "cull 1": sections 1 to 12 skipped
    dispatch(encoder, work);
    profiler.mark(encoder, 22);  // "particles": "water" (21) skipped
    profiler.mark(encoder, END_SECTION);
    // Read before resolve, which may itself take finished timings and change the slot.
    const bool was_pending = profiler.slot().pending;
    profiler.resolve(encoder);
    // The resolve that takes the old timings also records a fresh copy. Leaving here keeps that
    // copy out of the count, and its encoder is dropped without a submit.
    if (profiler.state() == GpuProfiler::TimingsValid) break;
    // While a mapping is pending no copy is recorded.
    EXPECT_EQ(profiler.slot().copied, !was_pending);
    if (profiler.slot().copied) ++copies;
    render::testing::submit(context, encoder);
    profiler.request_map();
    context.poll();  // the frame's one non-blocking poll
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(profiler.state(), GpuProfiler::TimingsValid) << "no timings after " << frame << " frames";
  // The first copy is made in frame 0, its mapping completes during a later
  // poll, and its timings are taken at the start of a later frame's resolve.
  EXPECT_GE(frame, 1);
  // Just one copy in all shows that the frames spent waiting left the slot alone.
  EXPECT_EQ(copies, 1) << "a copy while a mapping was pending";
  EXPECT_FALSE(profiler.slot().pending);
  const auto& ms = profiler.timings();
  for (std::uint32_t s = 1; s <= 12; ++s) EXPECT_EQ(ms[s], 0.0f) << GPU_SECTIONS[s];
  EXPECT_EQ(ms[21], 0.0f);
  EXPECT_EQ(ms[23], 0.0f);
  // The sum is tested, so one of the two sections may read zero on a coarse clock without failing
  // the test.
  EXPECT_GT(ms[0] + ms[13], 0.0f);
  // Ten seconds is far above what this work takes; a wrapped difference or a wrong tick unit would
  // pass it.
  EXPECT_LT(std::accumulate(ms.begin(), ms.end(), 0.0f), 10'000.0f);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A caller that waits for the GPU takes each frame's own timings once its
// read-back has landed; left to the next frame's resolve, they come a frame
// late and are not the current frame's. The frames time different sections:
// all work in "sky", then all in "cull 1", every other section skipped, so
// whose timings they are shows exactly.
TEST(GpuProfiler, AWaitingCallerTakesEachFramesOwnTimings) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  if (!context.timestamp_query) GTEST_SKIP() << "the test device has no timestamp queries";
  const Work work = make_work(context);
  GpuProfiler profiler(context);
  constexpr std::uint32_t SKY = 0, CULL = 13;

  // Sections before the marked one are skipped and take its stamp, those after it take the end
  // stamp, so all but one have zero length.
  const auto frame = [&](std::uint32_t section) {
    const auto encoder = render::testing::encoder(context);
    profiler.mark(encoder, section);
    dispatch(encoder, work);
    profiler.mark(encoder, END_SECTION);
    profiler.resolve(encoder);
    render::testing::submit(context, encoder);
    profiler.request_map();
    context.poll();
  };
  // The one section that took time.
  const auto timed_section = [&]() -> int {
    // -1 means that no section took time and -2 that several did. Neither equals a section index,
    // so both fail the comparisons below.
    int timed = -1;
    for (std::uint32_t s = 0; s < GPU_SECTIONS.size(); ++s) {
      if (profiler.timings()[s] == 0.0f) continue;
      if (timed != -1) return -2;
      timed = static_cast<int>(s);
    }
    return timed;
  };

  // Neighbouring frames time different sections, so timings left over from the frame before would
  // name the wrong one.
  for (const std::uint32_t section : {SKY, CULL, SKY, CULL}) {
    SCOPED_TRACE(GPU_SECTIONS[section]);
    frame(section);
    // Even if the poll has already completed the mapping, the timings are not this frame's until
    // they are collected.
    EXPECT_FALSE(profiler.timings_current());
    ASSERT_TRUE(render::testing::poll_until(context, [&] { return !profiler.awaiting(); }));
    // Collecting also frees the slot, which lets the next frame's resolve copy its own stamps.
    ASSERT_TRUE(profiler.collect());
    EXPECT_TRUE(profiler.timings_current());
    EXPECT_EQ(timed_section(), static_cast<int>(section));
    EXPECT_FALSE(profiler.collect()) << "the same timings taken twice";
  }

  // Not taken after the wait: the next frame's resolve takes them, and they
  // are the frame before's.
  frame(SKY);
  ASSERT_TRUE(render::testing::poll_until(context, [&] { return !profiler.awaiting(); }));
  // This resolve first takes the stamps of the "sky" frame and then copies its own, so the timings
  // are valid but one frame old.
  frame(CULL);
  EXPECT_EQ(timed_section(), static_cast<int>(SKY));
  EXPECT_FALSE(profiler.timings_current());
  ASSERT_TRUE(render::testing::poll_until(context, [&] { return !profiler.awaiting(); }));
  ASSERT_TRUE(profiler.collect());
  EXPECT_TRUE(profiler.timings_current());
  EXPECT_EQ(timed_section(), static_cast<int>(CULL));
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GpuReadbacks, RequestOnAMappedBufferFailsAtOnce) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Readback readback(context, "readback", 16);
  // -1 stands for a callback not yet called, 0 for a failed mapping and 1 for a successful one.
  // The callbacks write to these locals by reference, so they must run before the test returns.
  int first = -1;
  int second = -1;
  request_read_map(readback.buffer(), [&](bool mapped) { first = mapped; });
  request_read_map(readback.buffer(), [&](bool mapped) { second = mapped; });
  EXPECT_EQ(second, 0) << "the second request did not fail at once";
  EXPECT_EQ(first, -1) << "a mapping completed without a poll";
  EXPECT_TRUE(render::testing::poll_until(context, [&] { return first != -1; }));
  EXPECT_EQ(first, 1);
  // Mapped now: a request fails at once too.
  int third = -1;
  request_read_map(readback.buffer(), [&](bool mapped) { third = mapped; });
  EXPECT_EQ(third, 0);
  // These requests bypass the read-back's own collect, so the test has to unmap the buffer itself.
  // The refused requests must also leave no device error behind.
  wgpuBufferUnmap(readback.buffer().get());
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GpuReadbacks, SlotCopiesOnlyWhenNotPendingAndDeliversInALaterFrame) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const std::array<std::uint32_t, 4> words{11, 22, 33, 44};
  const auto source =
      render::testing::buffer(context, sizeof(words), WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
  // Queue writes take effect before command buffers submitted later, so the first frame's copy
  // already sees the words.
  wgpuQueueWriteBuffer(context.queue.get(), source.get(), 0, words.data(), sizeof(words));

  Readback readback(context, "stats readback", sizeof(words));
  int copies = 0;
  int frame = 0;
  for (; frame < 2000; ++frame) {
    // Collecting comes before the copy, so what arrives was copied by an earlier frame.
    if (readback.collect()) break;
    const auto encoder = render::testing::encoder(context);
    const bool pending = readback.slot().pending;
    EXPECT_EQ(readback.copy(encoder, source), !pending);
    if (!pending) ++copies;
    render::testing::submit(context, encoder);
    readback.request_map();
    context.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Also guards the memcpy below, which reads a full 16 bytes.
  ASSERT_EQ(readback.data().size(), sizeof(words)) << "nothing arrived in " << frame << " frames";
  EXPECT_GE(frame, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_FALSE(readback.slot().pending);
  std::array<std::uint32_t, 4> got{};
  std::memcpy(got.data(), readback.data().data(), sizeof(got));
  EXPECT_EQ(got, words);
  // WebGPU rejects a submit that uses a mapped buffer, so the buffer must be unmapped before the
  // next copy can go out.
  EXPECT_EQ(wgpuBufferGetMapState(readback.buffer().get()), WGPUBufferMapState_Unmapped);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(GpuReadbacks, FailedMappingClearsPendingSoTheNextFrameCopiesAgain) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Readback readback(context, "doomed readback", 16);
  // Mapped by someone else: the slot's request fails at once.
  int outside = -1;
  request_read_map(readback.buffer(), [&](bool mapped) { outside = mapped; });
  const auto source = render::testing::buffer(context, 16, WGPUBufferUsage_CopySrc);
  const auto encoder = render::testing::encoder(context);
  EXPECT_TRUE(readback.copy(encoder, source));
  // The copy above set the slot up for a mapping. The refusal arrives inside this call and must
  // clear both flags, or the slot would wait for a callback that never comes.
  readback.request_map();
  EXPECT_FALSE(readback.slot().pending);
  EXPECT_FALSE(readback.slot().copied);
  EXPECT_TRUE(render::testing::poll_until(context, [&] { return outside != -1; }));
  EXPECT_EQ(outside, 1);
  // The buffer is mapped by now, but not by the slot's own request, so there is nothing for it to
  // collect.
  EXPECT_FALSE(readback.collect());
  // The next frame copies again (recorded only: the buffer is still mapped
  // by the other request, so nothing is submitted).
  const auto next = render::testing::encoder(context);
  EXPECT_TRUE(readback.copy(next, source));
  wgpuBufferUnmap(readback.buffer().get());
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::profiler
