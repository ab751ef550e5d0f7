/*
 * Drives a Renderer through whole small frames on the shared test device and checks what they
 * leave behind: pixels, statistics, the memory table, buffers read back and the passes that ran.
 * Changes asked for between frames take effect in the next render_frame, so a test changes
 * something, renders and then looks. The helpers supply a picture to draw into, a daylight sky, a
 * scene of one quad with a camera over it, and lookups in the memory table. Many tests collect the
 * device's errors from their start and expect none at their end.
 */
#include "tarnwick/render/renderer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/gi/screen.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "pass_log.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using render::testing::context_of;

constexpr std::uint32_t OUTPUT_SIZE = 64;

// An off-screen picture of the size the frames are drawn at.
struct Output {
  webgpu::Texture texture;
  webgpu::TextureView view;
  // Handed to render_frame beside the view, so these must be the texture's real size.
  std::uint32_t width = OUTPUT_SIZE;
  std::uint32_t height = OUTPUT_SIZE;
};

// The label, format and usages are the same for each picture; a test that wants another shape than
// 64 x 64 gives the size.
Output make_output(const gpu::GpuContext& context, std::uint32_t width = OUTPUT_SIZE,
                   std::uint32_t height = OUTPUT_SIZE) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("capture");
  desc.size = {width, height, 1};
  // The tests give this same format to Renderer::create, and those that read pixels count on four
  // bytes each in the order red, green, blue, alpha.
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  // CopySrc lets read_texture copy the picture out after the frame.
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding;
  Output out;
  out.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  out.view = webgpu::TextureView::adopt(wgpuTextureCreateView(out.texture.get(), nullptr));
  out.width = width;
  out.height = height;
  return out;
}

// Leaves `stars` at its default; the Milky Way test sets it to 1 on a copy to make a night of it.
sky::SkyLighting daylight() {
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.6f, 0.5f, 0.4f));
  sky.sun_illuminance = 14.0f;
  sky.sun_color = {1.0f, 0.95f, 0.9f};
  sky.sky_intensity = 3.0f;
  return sky;
}

// One quad a little over 6 cm across, seen from above.
asset::SceneFile quad_scene() {
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file);
  asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh()), material);
  return file;
}

// Looks steeply down from 15 cm above the quad, which is why the near plane comes in to 1 cm.
Camera above_quad() {
  Camera camera;
  camera.position = {0.03f, 0.15f, 0.06f};
  camera.pitch = -1.3f;
  camera.fov_y = 1.0f;
  camera.near = 0.01f;
  return camera;
}

// One frame in daylight. A test that is about time or about another sky passes its own step or
// calls render_frame itself.
void render(Renderer& renderer, const gpu::GpuContext& context, const Output& out, const Camera& camera,
            float dt = 1.0f / 60.0f) {
  renderer.render_frame(context, camera, daylight(), out.view, out.width, out.height, dt);
}

// The renderer's material records, read back.
std::vector<std::uint32_t> material_words(const gpu::GpuContext& context, const Renderer& renderer) {
  const auto& buffer = renderer.gpu_scene().materials;
  // The whole buffer in 32-bit words, so a comparison before and after a frame covers all the
  // records.
  const auto words = static_cast<std::uint32_t>(wgpuBufferGetSize(buffer.get()) / 4);
  return render::testing::read_storage_words(context, buffer.get(), 0, words);
}

TEST(RendererTexturePlan, BlocksThatTheDeviceCannotReadAreUnpackedAtMost512Across) {
  asset::SceneIndex scene;
  scene.texture_edge = 2048;
  scene.texture_layers.resize(4);
  // The same 1 GiB in each case, so a difference between the rows can come only from the two
  // flags.
  const std::uint64_t budget = std::uint64_t{1} << 30;
  struct Case {
    bool scene_blocks;
    bool device_blocks;
    bool top;
    std::uint32_t widest;
  };
  const Case cases[] = {
      {true, true, true, 2048},    // kept as blocks, every edge
      {true, false, false, 512},   // unpacked: nothing above 512
      {false, false, true, 2048},  // stored plain: no limit
      {false, true, true, 2048},
  };
  for (const Case& c : cases) {
    scene.block_compressed = c.scene_blocks;
    const textures::TexturePlan plan = budget_texture_plan(scene, c.device_blocks, budget);
    EXPECT_EQ(plan.top, c.top) << c.scene_blocks << c.device_blocks;
    // Without a top level the widest textures are the middle ones, so that edge is the one to
    // compare: 512 in the second row, 2048 in the others.
    EXPECT_EQ(plan.top ? plan.top_edge : plan.middle_edge, c.widest) << c.scene_blocks << c.device_blocks;
    EXPECT_EQ(plan.base_edge, 128u);
  }
}

TEST(RendererOnGpu, ASmallSceneGivesALitPictureAndItsFigures) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Opened before the renderer is made, so errors from building pipelines and buffers count as
  // well as those of the frames.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  Camera camera;
  ASSERT_TRUE(scene.index.starting_view.has_value());
  const auto& start = *scene.index.starting_view;
  camera.position = {start.position[0], start.position[1], start.position[2]};
  camera.yaw = start.yaw;
  camera.pitch = start.pitch;

  // The statistics of a frame arrive once the GPU has finished it, through
  // a later poll, without another frame.
  render(renderer, context, out, camera);
  // Counts the frames drawn, since the loop below may add more; frame_index() and time() are
  // checked against it.
  std::uint32_t frames = 1;
  EXPECT_TRUE(render::testing::poll_until(context, [&] { return renderer.stats().main_clusters != 0; }));
  // Section timings are taken by the frames themselves.
  while (frames < 500 && renderer.profiler().enabled() &&
         renderer.profiler().state() != profiler::GpuProfiler::TimingsValid) {
    // Gives the GPU time to finish between frames. The loop adds at most 499 frames, about 5 s of
    // sleep, and ends at once when there is no profiler or the timings are valid.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    render(renderer, context, out, camera);
    ++frames;
  }
  const RenderStats stats = renderer.stats();
  EXPECT_GT(stats.main_clusters, 0u);
  EXPECT_LE(stats.main_software_clusters, stats.main_clusters);
  EXPECT_GT(stats.main_triangles, 0u);
  EXPECT_EQ(stats.main_dropped, 0u);
  EXPECT_EQ(stats.instances, renderer.gpu_scene().instance_count);
  EXPECT_GT(stats.instances, 0u);
  EXPECT_EQ(stats.source_triangles, scene.index.source_triangles);
  EXPECT_EQ(stats.unique_triangles, scene.index.unique_triangles);
  EXPECT_EQ(stats.streaming.pages, scene.index.pages.size());
  // Renderer::create was given the whole scene file, so all its pages are resident, with none left
  // to stream.
  EXPECT_EQ(stats.streaming.pages_installed, scene.index.pages.size());
  EXPECT_EQ(renderer.frame_index(), frames);
  EXPECT_NEAR(renderer.time(), static_cast<float>(frames) / 60.0f, 1e-4f);
  EXPECT_EQ(renderer.frame_uniform().light_count, render::testing::sample::LIGHT_COUNT);
  if (renderer.profiler().enabled()) {
    // Every section was marked in order: the frame's sections take time,
    // the whole is more than the lighting alone.
    const auto& ms = renderer.profiler().timings();
    float total = 0.0f;
    for (float t : ms) {
      EXPECT_GE(t, 0.0f);
      total += t;
    }
    // The sum includes section 20 itself, so this holds only if at least one other section took
    // more than zero time.
    EXPECT_GT(total, ms[20]);
  }

  const auto pixels = webgpu::gpu_testing::read_texture(gpu, out.texture, OUTPUT_SIZE, OUTPUT_SIZE, 4);
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message;
  std::set<std::uint32_t> colours;
  double sum = 0.0;
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    std::uint32_t rgba = 0;
    std::memcpy(&rgba, pixels->data() + i, 4);
    colours.insert(rgba & 0x00FFFFFFu);
    // Drops the last byte, alpha, so that two pixels of one colour count once; this takes a
    // little-endian host.
    sum += (*pixels)[i] + (*pixels)[i + 1] + (*pixels)[i + 2];
  }
  // The mean over all three channels of all pixels, on the scale of 0 to 255.
  EXPECT_GT(sum / (OUTPUT_SIZE * OUTPUT_SIZE * 3), 8.0) << "the picture is black";
  EXPECT_GT(colours.size(), 16u) << "the picture is nearly uniform";

  const SceneMemory memory = renderer.scene_memory();
  EXPECT_GT(memory.records, 0u);
  // A page takes 131,072 bytes, 128 KiB, whatever part of it is filled.
  EXPECT_EQ(memory.pages, std::uint64_t{131'072} * scene.index.pages.size());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The generation goes up by one each time the size-dependent targets are made, so after each
// change the count tells whether that change cost a remake. The steps build on each other: the
// size, then ponds, an ocean over the ponds, the ocean gone again, and last the render scale.
TEST(RendererOnGpu, TargetsAreRemadeWhenTheSizeOrTheWaterChangesOnly) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  RenderSettings settings;
  settings.pond_rays = 0;  // taken as one
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, settings);
  EXPECT_EQ(renderer.targets_generation(), 0u);
  EXPECT_FALSE(renderer.has_wind_field());  // nothing sways
  const Output square = make_output(context);
  const Output wide = make_output(context, 48, 32);

  render(renderer, context, square, above_quad());
  render(renderer, context, square, above_quad());
  // Two frames of one size share the targets the first one made.
  EXPECT_EQ(renderer.targets_generation(), 1u);
  EXPECT_EQ(renderer.frame_index(), 2u);
  EXPECT_EQ(renderer.frame_uniform().viewport, glm::vec2(64.0f, 64.0f));

  render(renderer, context, wide, above_quad());
  EXPECT_EQ(renderer.targets_generation(), 2u);
  // The index counts the frames since the targets were made: after one frame it is 1, while that
  // frame's own uniform still says 0.
  EXPECT_EQ(renderer.frame_index(), 1u);  // the jitter starts again
  EXPECT_EQ(renderer.frame_uniform().frame_index, 0u);
  EXPECT_EQ(renderer.frame_uniform().viewport, glm::vec2(48.0f, 32.0f));
  EXPECT_EQ(renderer.target_water(), frame::WaterKind::None);

  // Nine ponds: eight drawn, in the order given.
  std::vector<ocean::pond::Pond> ponds;
  // The corners are given larger first: pond 1 runs from (10, 5) to (6, 0) at level 0.5. The
  // bounds checked below keep that order.
  for (int i = 0; i < 9; ++i) ponds.push_back({10.0f * i, 5.0f, 10.0f * i - 4.0f, 0.0f, 0.5f * i});
  renderer.set_ponds(ponds);
  EXPECT_EQ(renderer.ponds(), ponds);
  render(renderer, context, wide, above_quad());
  EXPECT_EQ(renderer.targets_generation(), 3u);
  EXPECT_EQ(renderer.target_water(), frame::WaterKind::Pond);
  ASSERT_TRUE(renderer.has_pond_state());
  const auto uniform = renderer.pond_uniform();
  ASSERT_TRUE(uniform.has_value());
  // The ninth pond is left out of the uniform, though ponds() still returns all nine.
  EXPECT_EQ(uniform->count[0], 8u);
  // The ray count: the 0 in the settings has become 1.
  EXPECT_EQ(uniform->count[1], 1u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(uniform->ponds[i].bounds, glm::vec4(ponds[i].x0, ponds[i].z0, ponds[i].x1, ponds[i].z1)) << i;
    EXPECT_EQ(uniform->ponds[i].level.x, ponds[i].level) << i;
  }
  // No pond water was set, so the absorption is that of the built-in "clear".
  EXPECT_EQ(uniform->absorption, glm::vec4(ocean::OceanPreset::built_in("clear")->absorption, 0.0f));
  render(renderer, context, wide, above_quad());
  // A second frame with the same ponds keeps its targets.
  EXPECT_EQ(renderer.targets_generation(), 3u);

  // An ocean and ponds together: the ocean is drawn, the ponds are not.
  renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("murky"), 0.0f));
  renderer.set_sea_level(-2.0f);
  render(renderer, context, wide, above_quad());
  EXPECT_TRUE(renderer.has_ocean());
  // The list of ponds is kept while the ocean is drawn, so the ponds come back below without
  // another set_ponds.
  EXPECT_FALSE(renderer.has_pond_state());
  EXPECT_EQ(renderer.target_water(), frame::WaterKind::Ocean);
  EXPECT_EQ(renderer.targets_generation(), 4u);
  EXPECT_EQ(renderer.frame_uniform().sea_level, -2.0f);
  // The frame has used up the request, so the next one does not build the ocean again.
  EXPECT_EQ(renderer.ocean_request().kind, OceanRequest::Kind::None);

  renderer.request_ocean(OceanRequest::remove());
  render(renderer, context, wide, above_quad());
  EXPECT_FALSE(renderer.has_ocean());
  EXPECT_TRUE(renderer.has_pond_state());
  // The level of -2 set above reaches the uniform only while there is an ocean.
  EXPECT_EQ(renderer.frame_uniform().sea_level, frame::NO_SEA_LEVEL);
  EXPECT_EQ(renderer.targets_generation(), 5u);

  // Another render scale renders at its size; the same one again remakes
  // nothing.
  renderer.set_render_scale(0.5f);
  render(renderer, context, wide, above_quad());
  EXPECT_EQ(renderer.targets_generation(), 6u);
  // Half of the 48 x 32 output along each side.
  EXPECT_EQ(renderer.frame_uniform().viewport, glm::vec2(24.0f, 16.0f));
  EXPECT_FLOAT_EQ(renderer.frame_uniform().mip_scale, 0.3f);
  renderer.set_render_scale(0.5f);
  render(renderer, context, wide, above_quad());
  EXPECT_EQ(renderer.targets_generation(), 6u);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The memory table's rows by pass, in the table's order.
std::vector<std::string> pass_names(const memory::MemoryTable& table) {
  std::vector<std::string> names;
  for (const memory::PassMemory& row : table.passes) names.push_back(row.pass);
  return names;
}

// The row is a pointer into `table`, good only as long as the table lives, and null when the pass
// has no row.
const memory::PassMemory* row_of(const memory::MemoryTable& table, std::string_view pass) {
  for (const memory::PassMemory& row : table.passes)
    if (row.pass == pass) return &row;
  return nullptr;
}

// What a pass holds in the renderer's memory table, or its textures alone.
std::uint64_t bytes_of(const Renderer& renderer, std::string_view pass, bool textures_only = false) {
  // Kept in a local because the row found below points into it.
  const memory::MemoryTable table = renderer.memory_table();
  const memory::PassMemory* row = row_of(table, pass);
  // A pass without a row holds nothing; the lightning test relies on this 0 before the first bolt.
  if (row == nullptr) return 0;
  return textures_only ? row->texture_bytes : row->bytes();
}

// A built-in weather held from now on.
void hold_weather(Renderer& renderer, std::string_view name) {
  clouds::WeatherState& weather = renderer.weather();
  // `name` has to be one of the built-in presets, as the result is dereferenced unchecked.
  weather.current = *clouds::WeatherPreset::built_in(name);
  // With the target equal to the current weather there is nothing left to move towards, so the
  // frames that follow see the preset's own numbers.
  weather.target = weather.current;
  weather.time_constant = 0.0f;
}

// The rules of a table: no empty rows, larger rows before smaller ones with ties allowed, each row
// the sum of its buffers and textures, and a total equal to the sum of the rows.
void expect_adds_up(const memory::MemoryTable& table) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < table.passes.size(); ++i) {
    const memory::PassMemory& row = table.passes[i];
    EXPECT_GT(row.bytes(), 0u) << row.pass;
    EXPECT_EQ(row.bytes(), row.buffer_bytes + row.texture_bytes) << row.pass;
    if (i > 0) {
      EXPECT_LE(row.bytes(), table.passes[i - 1].bytes()) << row.pass << " comes after a smaller pass";
    }
    sum += row.bytes();
  }
  EXPECT_EQ(table.total, sum);
}

// Takes the table three times, without a sea, with one and after it is gone, and accounts for each
// difference in the total by name.
TEST(RendererOnGpu, TheMemoryTableAddsUpNamesThePassesAndFollowsTheWater) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  render(renderer, context, out, above_quad());

  const memory::MemoryTable dry = renderer.memory_table();
  expect_adds_up(dry);
  const std::vector<std::string> names = pass_names(dry);
  for (const char* pass : {"scene", "cull", "raster", "gbuffer", "shadows", "gi volume", "screen gi", "clouds",
                           "sky", "lighting", "post"}) {
    EXPECT_THAT(names, ::testing::Contains(pass));
  }
  // All memory must be counted under some pass, so the name for the rest may not appear.
  EXPECT_THAT(names, ::testing::Not(::testing::Contains(std::string(memory::UNSCOPED))));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("ocean")));
  // The scene's own figures are part of its row.
  const SceneMemory scene = renderer.scene_memory();
  ASSERT_NE(row_of(dry, "scene"), nullptr);
  // At least, not exactly: the row may hold more than these three figures.
  EXPECT_GE(row_of(dry, "scene")->bytes(), scene.records + scene.pages + scene.textures);
  // The sun's maps, made before the rest of their pass, are in its row.
  ASSERT_NE(row_of(dry, "shadows"), nullptr);
  EXPECT_GE(row_of(dry, "shadows")->texture_bytes,
            memory::texture_bytes(shadow::MAP_FORMAT, shadow::MAP_SIZE, shadow::MAP_SIZE, shadow::MAP_LAYERS, 1,
                                  WGPUTextureDimension_2D));
  // The output-sized targets: the two history textures of 64 x 64 half floats.
  ASSERT_NE(row_of(dry, "post"), nullptr);
  // 2 x 64 x 64 x 8 = 65,536 bytes.
  EXPECT_GE(row_of(dry, "post")->texture_bytes, 2u * OUTPUT_SIZE * OUTPUT_SIZE * 8);

  renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("murky"), 0.0f));
  render(renderer, context, out, above_quad());
  const memory::MemoryTable sea = renderer.memory_table();
  expect_adds_up(sea);
  // Asserted because the rows are dereferenced below.
  ASSERT_NE(row_of(sea, "ocean"), nullptr);
  ASSERT_NE(row_of(sea, "water"), nullptr);
  // The sea's passes and targets, and the water line's maps made whole.
  ASSERT_NE(row_of(dry, "water line"), nullptr);
  ASSERT_NE(row_of(sea, "water line"), nullptr);
  // What the water line's row grew by when the sea came.
  const std::uint64_t maps = row_of(sea, "water line")->bytes() - row_of(dry, "water line")->bytes();
  // Two maps of 512 x 512 at 8 bytes a texel, 4 MiB together.
  EXPECT_GE(maps, 2u * 512 * 512 * 8);
  // An exact sum: the ocean and water rows are new, the water line has grown, and the other passes
  // together take what they took before.
  EXPECT_EQ(sea.total, dry.total + row_of(sea, "ocean")->bytes() + row_of(sea, "water")->bytes() + maps);

  renderer.request_ocean(OceanRequest::remove());
  render(renderer, context, out, above_quad());
  const memory::MemoryTable after = renderer.memory_table();
  expect_adds_up(after);
  // The water line keeps its maps for the next sea.
  EXPECT_THAT(pass_names(after), ::testing::UnorderedElementsAreArray(names));
  // The ocean and water rows are gone again, and only the water line's growth remains.
  EXPECT_EQ(after.total, dry.total + maps);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The size-dependent targets take what the frame counts for a pixel of the
// render size and of the output size: the table's totals compared between
// sizes, where all that does not grow with them cancels out. The targets
// at their most: an ocean's water and the most probe rays.
TEST(RendererOnGpu, TheTargetsTakeWhatTheFrameCountsForAPixel) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  RenderSettings settings;
  settings.probe_rays = gi::screen::PROBE_RAY_CHOICES.back();
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, settings);
  renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("murky"), 0.0f));
  // Uses one renderer for all three sizes, so that what does not depend on the size is the same
  // memory each time.
  const auto total_at = [&](std::uint32_t side, float scale) {
    renderer.set_render_scale(scale);
    const Output out = make_output(context, side, side);
    render(renderer, context, out, above_quad());
    EXPECT_EQ(renderer.target_water(), frame::WaterKind::Ocean);
    return static_cast<double>(renderer.memory_table().total);
  };
  const double small = total_at(256, 1.0f);
  const double large = total_at(512, 1.0f);
  // Rendered at 256 x 256 into 512 x 512: the render pixels of the small
  // frame, the output pixels of the large.
  const double upscaled = total_at(512, 0.5f);
  // 262,144 - 65,536 = 196,608 pixels, the step in both differences.
  const double more = 512.0 * 512.0 - 256.0 * 256.0;
  const frame::PixelBytes counted = frame::target_bytes();
  const double render_rate = (large - upscaled) / more;
  const double output_rate = (upscaled - small) / more;
  // The count is the most: at these sizes every mip chain is whole, so it
  // is all but exact.
  EXPECT_LE(render_rate, counted.render);
  // Within half a percent; together with the line above it, the measured rate may fall a little
  // short of the count but not pass it.
  EXPECT_NEAR(render_rate, counted.render, counted.render * 0.005);
  EXPECT_LE(output_rate, counted.output);
  EXPECT_NEAR(output_rate, counted.output, counted.output * 0.005);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// Targets let go (a renderer that draws nothing while another is made)
// take their memory with them, and the next frame makes them again.
TEST(RendererOnGpu, TargetsLetGoAreMadeAgainByTheNextFrame) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  // Creation makes no targets, as the output's size is first known in render_frame.
  EXPECT_FALSE(renderer.has_targets());
  render(renderer, context, out, above_quad());
  ASSERT_TRUE(renderer.has_targets());
  const std::uint32_t made = renderer.targets_generation();
  renderer.release_targets(context);
  EXPECT_FALSE(renderer.has_targets());
  // A second release, with nothing held, must change nothing.
  renderer.release_targets(context);
  render(renderer, context, out, above_quad());
  EXPECT_TRUE(renderer.has_targets());
  // Releasing does not set the count back or raise it; only the new targets add one.
  EXPECT_EQ(renderer.targets_generation(), made + 1);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(RendererOnGpu, TheRainsSurfacesAndTheWaterLinesMapsWaitForTheFrameThatNeedsThem) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  render(renderer, context, out, above_quad());
  render(renderer, context, out, above_quad());
  // Textures alone, so that buffers the passes hold from the start do not blur the small limits
  // below.
  const auto texture_bytes = [&](std::string_view pass) { return bytes_of(renderer, pass, true); };
  // Dry and without a sea: 1 x 1 stand-ins only, and no pipelines.
  EXPECT_LT(texture_bytes("rain"), 64u);
  EXPECT_LT(texture_bytes("water line"), 64u);
  // A reference into the renderer, so the checks after later frames see the passes as they are by
  // then.
  const rain::RainPasses& rain = renderer.rain_passes();
  EXPECT_FALSE(rain.ready);
  EXPECT_FALSE(rain.cover_pipeline || rain.map_pipeline || rain.ripple_pipeline || rain.light_pipeline ||
               rain.draw_pipeline);

  // The rain starts: its pipelines, its cover (depth), map (four floats) and
  // ripple tile (four half floats) are made in that frame, and its light
  // volumes; the drops are drawn in it.
  hold_weather(renderer, "storm");
  // Begun after the two dry frames, so the counts below are those of the storm's first frame.
  render::testing::PassLog passes;
  render(renderer, context, out, above_quad());
  EXPECT_TRUE(rain.ready);
  EXPECT_TRUE(rain.cover_pipeline && rain.map_pipeline && rain.ripple_pipeline && rain.light_pipeline &&
              rain.draw_pipeline);
  EXPECT_EQ(passes.render_count("rain cover"), 1u);
  EXPECT_EQ(passes.count("rain map"), 1u);
  EXPECT_EQ(passes.count("rain light"), 1u);
  EXPECT_EQ(passes.render_count("rain draw"), 1u);
  // 1,048,576 + 4,194,304 + 524,288 = 5,767,168 bytes for the cover, the map and the ripple tile;
  // the light volumes come on top.
  EXPECT_GE(texture_bytes("rain"), 512u * 512 * 4 + 512u * 512 * 16 + 256u * 256 * 8);
  // Rain alone does not call for the water line's maps; those wait for a sea.
  EXPECT_LT(texture_bytes("water line"), 64u);

  renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("murky"), 0.0f));
  render(renderer, context, out, above_quad());
  // The two maps of two floats, beside the stand-ins they replaced.
  EXPECT_GE(texture_bytes("water line"), 2u * 512 * 512 * 8);
  // The upper limit leaves under 64 bytes beside the maps, so nothing else of any size may be made
  // with them.
  EXPECT_LT(texture_bytes("water line"), 2u * 512 * 512 * 8 + 64);
  expect_adds_up(renderer.memory_table());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(RendererOnGpu, TheBoltsPipelineWaitsForTheFirstBoltDrawn) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  hold_weather(renderer, "storm");
  // Gives 0 when the table has no lightning row at all, which is the case until the bolt's buffers
  // exist.
  const auto lightning_bytes = [&] { return bytes_of(renderer, "lightning"); };
  render::testing::PassLog passes;
  render(renderer, context, out, above_quad());
  EXPECT_FALSE(renderer.lightning().bolt);
  EXPECT_FALSE(renderer.bolt_pipelines().pipeline) << "no bolt, no pipeline";
  EXPECT_EQ(lightning_bytes(), 0u);

  // A strike: the frame that first draws its channel makes the pipeline.
  renderer.lightning().forced = true;
  std::uint32_t frames = 0;
  // The channel need not show in the frame right after the strike is forced, so up to eight frames
  // are drawn until the log has a bolt pass. Before each of them the pipeline must still be
  // missing.
  while (passes.render_count("bolt") == 0 && frames < 8) {
    EXPECT_FALSE(renderer.bolt_pipelines().pipeline) << "frame " << frames;
    render(renderer, context, out, above_quad());
    ++frames;
  }
  // Fails if eight frames went by without a bolt.
  EXPECT_EQ(passes.render_count("bolt"), 1u);
  EXPECT_TRUE(renderer.bolt_pipelines().pipeline);
  // Room for the most segments a bolt can have plus its uniform, not just for those of this
  // strike.
  EXPECT_GE(lightning_bytes(), lightning::MAX_SEGMENTS * lightning::SEGMENT_SIZE + lightning::BOLT_UNIFORM_SIZE);
  expect_adds_up(renderer.memory_table());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(RendererOnGpu, TheMilkyWayIsMadeInTheFirstFrameWithStars) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  const auto lighting_textures = [&] { return bytes_of(renderer, "lighting", true); };
  // 8,388,608 bytes. The pass's other textures must stay below this, or the check by day could not
  // tell that the map is missing.
  constexpr std::uint64_t MAP_BYTES = 2048u * 1024 * 4;
  render::testing::PassLog passes;
  render(renderer, context, out, above_quad());
  render(renderer, context, out, above_quad());
  EXPECT_LT(lighting_textures(), MAP_BYTES) << "a day without stars reads no map";
  EXPECT_EQ(passes.count("milky way bake"), 0u);

  sky::SkyLighting night = daylight();
  night.stars = 1.0f;
  renderer.render_frame(context, above_quad(), night, out.view, out.width, out.height, 1.0f / 60.0f);
  EXPECT_EQ(passes.count("milky way bake"), 1u) << "made before that frame's lighting";
  EXPECT_GE(lighting_textures(), MAP_BYTES);
  renderer.render_frame(context, above_quad(), night, out.view, out.width, out.height, 1.0f / 60.0f);
  // A day after the night does not bake again either; the count is still that of the first starry
  // frame.
  render(renderer, context, out, above_quad());
  EXPECT_EQ(passes.count("milky way bake"), 1u) << "once";
  expect_adds_up(renderer.memory_table());
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// Draws the same two frames from three starts and compares them byte for byte: without a bake
// folder, with an empty one as on a first start, and with the folder the second run filled.
TEST(RendererOnGpu, AFirstStartsHelpersGiveTheSameFirstFramesAndKeepTheBakes) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  gpu::GpuContext context = context_of(gpu);
  if (context.cpu_threads == 0) GTEST_SKIP() << "helpers compile only for a CPU driver";
  const Output out = make_output(context);
  // Two frames: the first is the one a first start may split while the
  // helpers finish; the second reads its history.
  std::vector<bool> compiling;  // after the renderer's creation and after its first frame
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  std::size_t reported_by_creation = 0;
  bool effects_made = false;  // by the creation, for a scene with no effect yet
  // One start from creation to its second picture. It records in the variables above whether
  // compiling was still going on, so they describe the latest run.
  const auto frames = [&] {
    compiling.clear();
    Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
    compiling.push_back(renderer.compiling());
    effects_made = renderer.particle_system().pipelines->plan.get() != nullptr;
    // How many reports had come by the end of creation; a longer list later shows that the first
    // frame reported too.
    reported_by_creation = progress.size();
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 2; ++i) {
      render(renderer, context, out, above_quad());
      // Asked only after the first frame, so `compiling` ends up with two entries a run.
      if (i == 0) compiling.push_back(renderer.compiling());
      auto pixels = webgpu::gpu_testing::read_texture(gpu, out.texture, OUTPUT_SIZE, OUTPUT_SIZE, 4);
      EXPECT_TRUE(pixels.has_value());
      if (pixels) pictures.push_back(std::move(*pixels));
    }
    return pictures;
  };
  const auto without = frames();
  // A picture that could not be read is left out of the list, so this also shows that both reads
  // worked.
  ASSERT_EQ(without.size(), 2u);
  EXPECT_THAT(compiling, ::testing::ElementsAre(false, false)) << "nothing left for a frame without helpers";
  EXPECT_FALSE(effects_made) << "made by the first effect";

  // The process id keeps test runs that go on side by side out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarnwick-first-start-" + std::to_string(::getpid()));
  // The folder must not hold bakes yet, or the run below would count as a later start.
  std::filesystem::remove_all(folder);
  context.bake_folder = folder;
  // Creation and the first frame report to the same callback.
  context.compile_progress = [&](std::uint32_t done, std::uint32_t total) { progress.emplace_back(done, total); };
  const auto with = frames();
  // The third run is not to add reports to `progress`.
  context.compile_progress = nullptr;
  EXPECT_EQ(with, without) << "the same frames with helpers, on a first start";
  EXPECT_THAT(compiling, ::testing::ElementsAre(true, false)) << "the first frame finishes what was left";
  EXPECT_TRUE(effects_made) << "a first start's helpers compile the effects' pipelines";
  ASSERT_GT(progress.size(), reported_by_creation) << "the first frame reports too";
  EXPECT_GT(progress.back().second, 0u);
  // The reports give compiled and total counts, so the two are equal when all is done.
  EXPECT_EQ(progress.back().first, progress.back().second) << "the last report is of all compiled";
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) stored.push_back(entry.path().filename());
  EXPECT_THAT(stored, ::testing::Contains(::testing::StartsWith("cloud-noise-"))) << "the noise baked on the way";
  // The folder is still there from the run before, which makes this a later start.
  EXPECT_EQ(frames(), without) << "and on a later start";
  EXPECT_THAT(compiling, ::testing::ElementsAre(false, false)) << "a later start has nothing left to compile";
  EXPECT_FALSE(effects_made) << "a later start finds them compiled at the first effect";
  std::filesystem::remove_all(folder);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(RendererOnGpu, TimeAndFrameSecondsFollowTheStep) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  struct Step {
    float dt;
    float time;
    float frame_seconds;
  };
  // The clock adds up the steps as given, while frame_seconds is held between 0.001 and 0.25: the
  // step of 1 s moves the time to 1.0 but counts as 0.25 s.
  const Step steps[] = {{0.0f, 0.0f, 0.001f}, {1.0f, 1.0f, 0.25f}, {0.5f, 1.5f, 0.25f}, {0.01f, 1.51f, 0.01f}};
  for (const Step& step : steps) {
    render(renderer, context, out, above_quad(), step.dt);
    EXPECT_FLOAT_EQ(renderer.time(), step.time) << step.dt;
    EXPECT_FLOAT_EQ(renderer.frame_uniform().time, step.time) << step.dt;
    EXPECT_FLOAT_EQ(renderer.frame_uniform().frame_seconds, step.frame_seconds) << step.dt;
  }
  // The uniform reaches the GPU as the frame wrote it.
  const auto written = render::testing::read_records<FrameUniform>(context, renderer.frame_buffer().get(), 0, 1);
  ASSERT_EQ(written.size(), 1u);
  // Compares whole structs byte for byte, padding included, since the buffer is a plain copy.
  EXPECT_EQ(std::memcmp(&written[0], &renderer.frame_uniform(), sizeof(FrameUniform)), 0);
}

// Changes to materials and pages are queued by the calls and tried in the next frame, so the
// warnings are looked for in what that frame prints. The first half queues four that must fail,
// the second half two that must work.
TEST(RendererOnGpu, QueuedChangesThatCannotApplyWarnAndChangeNothing) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const asset::SceneFile scene = quad_scene();
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  const std::vector<std::uint32_t> before = material_words(context, renderer);

  vg::Material textured{};
  textured.texture_layer = 0;
  vg::Material plain{};
  // A layer of -1 means no texture, while 0 above is a texture's layer.
  plain.texture_layer = -1;
  plain.base_color = {0.25f, 0.5f, 0.75f, 1.0f};
  const auto page_length = static_cast<std::uint32_t>(scene.pages.at(0).size());
  renderer.change_material(1, plain);     // beyond the one material
  renderer.change_material(0, textured);  // would take a texture
  renderer.overwrite_page(3, 0, {0, 0, 0, 0});                // no such page
  // Eight bytes that begin four before the end, so the last four would fall outside the page.
  renderer.overwrite_page(0, page_length - 4, std::vector<std::uint8_t>(8));  // past the page's end
  tarnwick::CapturedStderr captured;
  render(renderer, context, out, above_quad());
  const std::string log = captured.end();
  EXPECT_THAT(log, ::testing::HasSubstr("material 1 could not be changed: it has a texture, or there is none such"));
  EXPECT_THAT(log, ::testing::HasSubstr("material 0 could not be changed: it has a texture, or there is none such"));
  EXPECT_THAT(log, ::testing::HasSubstr("page 3 could not be written over at 0: it is not installed, or is shorter"));
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                       "page 0 could not be written over at {}: it is not installed, or is shorter", page_length - 4)));
  // None of the four touched a material record, not even in part.
  EXPECT_EQ(material_words(context, renderer), before);

  // What can apply is applied, without a word, and only once.
  renderer.change_material(0, plain);
  renderer.overwrite_page(0, 0, std::vector<std::uint8_t>(4, 0));
  captured.begin();
  render(renderer, context, out, above_quad());
  // The second frame shows that the queue is empty: nothing is tried or reported again.
  render(renderer, context, out, above_quad());
  EXPECT_THAT(captured.end(), ::testing::Not(::testing::HasSubstr("could not be")));
  const std::vector<std::uint32_t> after = material_words(context, renderer);
  ASSERT_GE(after.size(), 16u);
  // Material 0 is the first record, so the buffer begins with the bytes of `plain`.
  EXPECT_EQ(std::memcmp(after.data(), &plain, sizeof(plain)), 0);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The scene's texts for its water are names that may have blanks around them. One that cannot be
// read gives a warning and a default, coastal for the sea and clear for ponds, while the levels
// and bounds are used all the same.
TEST(RendererOnGpu, SceneWaterSetsTheSeaAndThePonds) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Without a sea section: sea level 0 and no request.
  Renderer renderer = Renderer::create(context, quad_scene(), WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  EXPECT_EQ(renderer.sea_level(), 0.0f);
  EXPECT_EQ(renderer.ocean_request().kind, OceanRequest::Kind::None);
  EXPECT_TRUE(renderer.ponds().empty());

  tarnwick::CapturedStderr captured;
  renderer = Renderer::with_scene_ocean(std::move(renderer), asset::Sea{3.5f, "  not a description  "});
  renderer = Renderer::with_scene_ponds(std::move(renderer), asset::Ponds{{{10, 5, 0, 0, 2}}, " "});
  std::string log = captured.end();
  EXPECT_THAT(log, ::testing::HasSubstr("the scene's ocean is unreadable ("));
  EXPECT_THAT(log, ::testing::HasSubstr("); using coastal water"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("pond water")));  // an empty text says nothing
  // The level is taken even though the description beside it could not be read.
  EXPECT_EQ(renderer.sea_level(), 3.5f);
  ASSERT_EQ(renderer.ocean_request().kind, OceanRequest::Kind::Set);
  EXPECT_EQ(renderer.ocean_request().preset, *ocean::OceanPreset::built_in("coastal"));
  // No blending: the scene's water is there from its first frame.
  EXPECT_EQ(renderer.ocean_request().blend_seconds, 0.0f);
  // Given as (10, 5) to (0, 0), the scene's pond comes back with its smaller corner first.
  EXPECT_EQ(renderer.ponds(), (std::vector<ocean::pond::Pond>{{0, 0, 10, 5, 2}}));
  // Through set_ponds they stay as given.
  const std::vector<ocean::pond::Pond> given = {{10, 5, 0, 0, 2}};
  renderer.set_ponds(given);
  EXPECT_EQ(renderer.ponds(), given);

  captured.begin();
  renderer = Renderer::with_scene_ocean(std::move(renderer), asset::Sea{-1.0f, " murky\n"});
  renderer = Renderer::with_scene_ponds(std::move(renderer), asset::Ponds{{{0, 0, 1, 1, 0}}, "no such water"});
  log = captured.end();
  EXPECT_THAT(log, ::testing::HasSubstr("the scene's pond water is unreadable ("));
  EXPECT_THAT(log, ::testing::HasSubstr("); using clear"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ocean is unreadable")));
  // The blank before the name and the line break after it were trimmed.
  EXPECT_EQ(renderer.ocean_request().preset, *ocean::OceanPreset::built_in("murky"));
  EXPECT_EQ(renderer.sea_level(), -1.0f);

  // The first frame builds the ocean; the pond optics stay unset for it.
  const Output out = make_output(context);
  render(renderer, context, out, above_quad());
  EXPECT_TRUE(renderer.has_ocean());
  EXPECT_FALSE(renderer.has_pond_state());
  EXPECT_EQ(renderer.frame_uniform().sea_level, -1.0f);
}

// Only the page inside the index is there when the renderer is made. With the smallest page budget
// the slots must still cover it, and a frame must draw with the other two pages absent.
TEST(RendererOnGpu, AStreamedSceneUnderATightBudgetHoldsItsOwnPagesAndDraws) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // One page inside the index and two stored after it, with a texture whose
  // upper levels stream.
  asset::SceneFile scene;
  const auto material = asset::testing::add_material(
      scene, static_cast<std::int32_t>(asset::testing::add_texture_layer(scene, 256, false)));
  asset::testing::add_instance(scene, asset::testing::add_mesh(scene, asset::testing::quad_mesh(), true), material);
  asset::testing::add_instance(scene, asset::testing::add_mesh(scene, asset::testing::grid_mesh(2, 1)), material);
  // Checks the layout the test rests on: the flag given with the quad's mesh keeps its page inside
  // the index, and the grid adds the two stored after it.
  ASSERT_EQ(scene.index.inline_page_count, 1u);
  ASSERT_EQ(scene.index.pages.size(), 3u);

  Renderer renderer =
      Renderer::create_budgeted(context, scene.index, WGPUTextureFormat_RGBA8Unorm, RenderSettings{}, 0, 64 << 20);
  const streaming::StreamingStats stats = renderer.stats().streaming;
  EXPECT_EQ(stats.total_slots, 1u);  // never fewer slots than its own pages
  EXPECT_EQ(stats.pages_installed, 1u);
  // One slot of 128 KiB; all three pages would take 393,216 bytes.
  EXPECT_EQ(renderer.scene_memory().pages, 131'072u);
  EXPECT_GT(renderer.scene_memory().textures, 0u);
  const Output out = make_output(context);
  render(renderer, context, out, above_quad());
  EXPECT_EQ(renderer.frame_index(), 1u);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(RendererOnGpu, APointLightLightsTheFloorWithinItsRange) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // The quad scaled to a metre square from (0, 0) to (1, 1), a light low
  // over one corner that does not reach the opposite one.
  asset::SceneFile scene;
  const auto material = asset::testing::add_material(scene);
  // A scale of 16 on all three axes takes the quad's edge of 1/16 m to 1 m.
  const std::array<float, 16> metre = {16, 0, 0, 0, 0, 16, 0, 0, 0, 0, 16, 0, 0, 0, 0, 1};
  asset::testing::add_instance(scene, asset::testing::add_mesh(scene, asset::testing::quad_mesh()), material, metre);
  // The range of 0.45 m reaches the floor 0.1 m below the light, but not (0.85, 0.85), which is
  // about 0.92 m away.
  scene.index.lights.push_back(asset::Light{{0.2f, 0.1f, 0.2f}, 0.45f, {40.0f, 40.0f, 40.0f}, 0});
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  const Output out = make_output(context);
  Camera camera;
  camera.position = {0.5f, 1.2f, 0.5f};
  camera.pitch = -1.5f;
  camera.near = 0.05f;
  // A moonlit night: the point light outshines everything else.
  sky::SkyLighting night;
  night.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  night.sun_illuminance = 0.3f;
  night.sky_intensity = 0.0f;
  night.daylight_illuminance = 1000.0f;  // exposure stays that of a dark night
  for (int i = 0; i < 4; ++i)
    renderer.render_frame(context, camera, night, out.view, OUTPUT_SIZE, OUTPUT_SIZE, 1.0f / 60.0f);
  const auto pixels = webgpu::gpu_testing::read_texture(gpu, out.texture, OUTPUT_SIZE, OUTPUT_SIZE, 4);
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message;
  // Seen from above, world (x, z) lies near pixel 32 + (x - 0.5) x 49.
  const auto green = [&](float x, float z) {
    // x = 0.2 falls on pixel 17 and x = 0.85 on pixel 49, both well inside the 64.
    const auto px = static_cast<std::size_t>(32.0f + (x - 0.5f) * 49.0f);
    const auto py = static_cast<std::size_t>(32.0f + (z - 0.5f) * 49.0f);
    // The second of a pixel's four bytes is green.
    return static_cast<int>((*pixels)[(py * OUTPUT_SIZE + px) * 4 + 1]);
  };
  // Asks for a clear step of more than 40 out of 255, so that small differences between drivers do
  // not decide the test.
  EXPECT_GT(green(0.2f, 0.2f), green(0.85f, 0.85f) + 40) << "under the light " << green(0.2f, 0.2f)
                                                          << ", out of its range " << green(0.85f, 0.85f);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
