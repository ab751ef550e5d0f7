// Screen-space probe GI and the reflections on a small G-buffer that the
// test ray-casts itself: a floor under a box, seen from above, with a sky
// over a volume that holds nothing (every volume ray escapes). Checks the
// targets' shapes, what the integration writes, that the first frame reads
// no history, and the mirror image a smooth metal floor reflects.

#include "tarnwick/render/gi/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "environment_testing.h"
#include "frame_testing.h"
#include "render_gpu_testing.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/lighting/brdf.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render::gi::screen {
namespace {

using ::testing::IsEmpty;
using webgpu::gpu_testing::CapturedErrors;

// The cases fit one probe per 16 pixels, rounded up: 1080 / 16 = 67.5 gives 68 rows, and 17 pixels
// need 2 columns. The pyramid rounds each side up to a multiple of 2^(levels - 1), so that every
// level halves evenly: 8 levels make that 128, and 1080 becomes 1152. An empty screen has no
// probes but still a pyramid of one texel.
TEST(GiScreen, GridAtlasProbeBuffersAndPyramidSizes) {
  struct Case {
    std::uint32_t w, h;
    glm::uvec2 grid;
    std::uint32_t levels;
    glm::uvec2 pyramid;
  };
  const Case cases[] = {
      {1920, 1080, {120, 68}, 8, {1920, 1152}},
      {100, 60, {7, 4}, 6, {128, 64}},
      {64, 48, {4, 3}, 6, {64, 64}},
      {1280, 720, {80, 45}, 8, {1280, 768}},
      {17, 1, {2, 1}, 1, {17, 1}},
      {0, 0, {0, 0}, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", c.w, c.h));
    EXPECT_EQ(probe_grid_size(c.w, c.h), c.grid);
    EXPECT_EQ(pyramid_levels(c.w, c.h), c.levels);
    EXPECT_EQ(pyramid_size(c.w, c.h), c.pyramid);
  }
  // With 8 rays a side, 1920 x 1080 has a 960 x 544 atlas and probe buffers of 1,436,160 bytes.
  EXPECT_EQ(probe_grid_size(1920, 1080) * 8u, glm::uvec2(960, 544));
  // 120 x 68 is 8160 probes, so the total holds only while a probe takes 176 bytes, which is 44
  // floats. The integration test below writes its records by hand on that layout.
  EXPECT_EQ(120u * 68u * PROBE_SIZE, 1'436'160u);
  // The pipelines, context and G-buffer are all empty here, so the ray count has to be refused
  // before any of them is used.
  EXPECT_EQ(render::testing::fatal_message([] {
              create_targets(GiScreenPipelines{}, gpu::GpuContext{}, 64, 64, 7, gbuffer::GBuffer{}, {});
            }),
            "probe_rays must be one of [6, 8], not 7");
}

// ---- A floor under a box, cast on the host ----

constexpr std::uint32_t W = 64, H = 48;
// What a pixel's ray lands on. It picks the pixel's roughness and history colour, and the tests
// use it to decide which expectation applies.
enum class Seen { Sky, Floor, Box };

// The box stands on the floor plane y = 0 with its centre at z = -1.7, the point the open floor's
// distance is measured from in the first-frame test.
const glm::vec3 BOX_LOW(-0.6f, 0.0f, -2.2f), BOX_HIGH(0.6f, 1.1f, -1.2f);
// The three colours differ in every channel, so a reflection that fetched the wrong surface misses
// the tolerance on the box's colour.
const glm::vec4 BOX_COLOUR(3.0f, 0.4f, 0.2f, 1.0f);
const glm::vec4 FLOOR_COLOUR(0.3f, 0.3f, 0.3f, 1.0f);
const glm::vec4 SKY_COLOUR(0.2f, 0.4f, 1.0f, 1.0f);
// The two values stand on either side of the reflections' roughness limit: the floor gets a mirror
// image, while the box's own texels must come back as zero.
constexpr float MIRROR_ROUGHNESS = 0.045f;
constexpr float BOX_ROUGHNESS = 0.9f;

// The nearest of the box and the floor along a ray, or none.
struct Hit {
  // Infinity lets the first surface found win the nearest test, and a Hit left at its defaults
  // means the ray reached the sky.
  float t = std::numeric_limits<float>::infinity();
  Seen seen = Seen::Sky;
  glm::vec3 normal{0.0f};
};

// Intersects the floor plane first, then the box by slabs: for each axis it takes the distances at
// which the ray enters and leaves the pair of planes, and the box is hit if the latest entry comes
// before the earliest exit. The box replaces the floor only when it is nearer.
Hit cast(glm::vec3 o, glm::vec3 d) {
  Hit best;
  if (d.y < 0.0f) {
    // The floor is y = 0, so a ray from height 1.6 with d.y = -0.5 meets it at t = 3.2. Only
    // downward rays get here, which keeps the divisor from being zero; a start below the floor
    // gives a negative t and is dropped.
    const float t = -o.y / d.y;
    const glm::vec3 p = o + d * t;
    if (t > 1e-4f && std::abs(p.x) < 30.0f && std::abs(p.z) < 30.0f) best = Hit{t, Seen::Floor, {0, 1, 0}};
  }
  float near = 0.0f, far = std::numeric_limits<float>::infinity();
  int axis = -1;
  for (int a = 0; a < 3; ++a) {
    // A component of zero gives infinity. With the origin between that axis' planes the two
    // distances are then minus and plus infinity, which leave near and far as they were.
    const float inv = 1.0f / d[a];
    float t0 = (BOX_LOW[a] - o[a]) * inv, t1 = (BOX_HIGH[a] - o[a]) * inv;
    if (t0 > t1) std::swap(t0, t1);
    // The axis of the latest entry is the face that is hit. It stays -1 when no entry lies ahead
    // of the origin, so a ray that starts inside the box reports no box hit.
    if (t0 > near) near = t0, axis = a;
    far = std::min(far, t1);
  }
  if (axis >= 0 && near <= far && near > 1e-4f && near < best.t) {
    glm::vec3 n(0.0f);
    // The face entered looks back against the ray: a ray going towards -z enters through the +z
    // face, so its normal is +1 in z.
    n[axis] = d[axis] > 0.0f ? -1.0f : 1.0f;
    best = Hit{near, Seen::Box, n};
  }
  return best;
}

// The G-buffer as plain arrays, one entry a pixel in rows from the top, all filled together by
// cast_scene. They must stay the same length, since `at` indexes every one of them.
struct ScreenScene {
  FrameUniform frame;
  std::vector<Seen> seen;
  std::vector<float> depth;
  std::vector<glm::vec4> normal;   // octahedral normal, roughness
  std::vector<glm::vec4> history;  // last frame's final colour

  // Takes pixel coordinates with the half already added for the centre. Depth runs from 1 at the
  // near plane towards 0 far away, so unprojecting depths 1 and 0.5 gives a near and a farther
  // point on the ray, and their difference is its direction. Depth 0 would not do, as that point
  // lies at infinity.
  glm::vec3 pixel_ray(glm::vec2 pixel) const {
    const glm::vec2 ndc((pixel.x / W) * 2.0f - 1.0f, 1.0f - (pixel.y / H) * 2.0f);
    const glm::vec4 a = frame.inv_view_proj * glm::vec4(ndc, 1.0f, 1.0f);
    const glm::vec4 b = frame.inv_view_proj * glm::vec4(ndc, 0.5f, 1.0f);
    return glm::normalize(glm::vec3(b) / b.w - glm::vec3(a) / a.w);
  }
  // The pixel a world point lies in, if on screen.
  std::optional<glm::uvec2> pixel_of(glm::vec3 p) const {
    // The inverse of pixel_ray's mapping, with y flipped in the same way. The test on w is needed
    // besides the bounds: a point behind the eye is mirrored by the divide and can still land
    // within 0 to 1.
    const glm::vec4 clip = frame.unjittered_view_proj * glm::vec4(p, 1.0f);
    const glm::vec2 uv(clip.x / clip.w * 0.5f + 0.5f, 0.5f - clip.y / clip.w * 0.5f);
    if (clip.w <= 0.0f || glm::any(glm::lessThan(uv, glm::vec2(0.0f))) || glm::any(glm::greaterThanEqual(uv, glm::vec2(1.0f))))
      return std::nullopt;
    return glm::uvec2(uv * glm::vec2(W, H));
  }
  std::size_t at(glm::uvec2 p) const { return std::size_t{p.y} * W + p.x; }
};

// The still frame of `camera`, W x H at 60 frames a second.
FrameUniform still_frame(const Camera& camera, std::uint32_t frame_index) {
  // The qualified name reaches the shared helper; this function has the same name and would
  // otherwise hide it.
  FrameUniform f = render::testing::still_frame(camera, W, H);
  f.frame_index = frame_index;
  // One sixtieth of a second is the step at which a blend rate applies unchanged, as the frame
  // rate test below works out.
  f.frame_seconds = 1.0f / 60.0f;
  return f;
}

// Builds the frame first, because the pixel rays come from its matrices, then casts one ray
// through each pixel centre. The index changes nothing but the frame uniform: the geometry, and so
// the arrays, are the same for every frame.
ScreenScene cast_scene(std::uint32_t frame_index) {
  ScreenScene s;
  Camera camera;
  camera.position = {0.0f, 1.6f, 2.2f};
  camera.pitch = -0.45f;
  camera.fov_y = 1.0f;
  camera.near = 0.1f;
  s.frame = still_frame(camera, frame_index);
  s.frame.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  s.frame.sun_illuminance = 1.0f;
  s.frame.sun_color = glm::vec3(1.0f);
  s.frame.sky_intensity = 1.0f;
  s.frame.daylight_illuminance = 1.0f;
  s.frame.gi_intensity = 1.0f;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const glm::vec3 d = s.pixel_ray(glm::vec2(x, y) + 0.5f);
      const Hit hit = cast(camera.position, d);
      s.seen.push_back(hit.seen);
      if (hit.seen == Seen::Sky) {
        // Depth 0 is the infinitely far end of the range and marks the sky. The normal is only a
        // filler that keeps the arrays in step.
        s.depth.push_back(0.0f);
        s.normal.emplace_back(0.0f);
        s.history.push_back(SKY_COLOUR);
        continue;
      }
      // Projects the hit with the frame's own matrix, so that the depth stored is the one the
      // shaders can turn back into this point through the inverse.
      const glm::vec4 clip = s.frame.view_proj * glm::vec4(camera.position + d * hit.t, 1.0f);
      s.depth.push_back(clip.z / clip.w);
      const float roughness = hit.seen == Seen::Floor ? MIRROR_ROUGHNESS : BOX_ROUGHNESS;
      s.normal.emplace_back(lighting::oct_encode(hit.normal), roughness, 0.0f);
      s.history.push_back(hit.seen == Seen::Floor ? FLOOR_COLOUR : BOX_COLOUR);
    }
  }
  return s;
}

// ---- The passes over it ----

// Writes one value into every texel of a storage target of a format the
// screen GI uses (RGBA16 or R32 float), through a compute pass.
void fill(const gpu::GpuContext& context, const gpu::TextureTarget& target, glm::vec4 value) {
  // Every format but R32Float is taken as rgba16float, so a target of another format would not
  // match the shader's declaration. An R32 target keeps only the value's x.
  const char* format = target.format == WGPUTextureFormat_R32Float ? "r32float" : "rgba16float";
  const std::string text = fmt::format(
      "@group(0) @binding(0) var t: texture_storage_2d<{}, write>;\n"
      "@group(0) @binding(1) var<uniform> value: vec4f;\n"
      "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3u) {{\n"
      "  if all(id.xy < textureDimensions(t)) {{ textureStore(t, id.xy, value); }}\n"
      "}}\n",
      format);
  const auto module = shaders::module_from_text(context.device, text, "fill");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const webgpu::Buffer uniform = objects::uniform_of(context, "fill value", value);
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(target.view), gpu::Resource::of(uniform)};
  const auto group = gpu::bind_group(context, "fill", layout, resources);
  const auto encoder = render::testing::encoder(context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // Rounds up so that the last partial group is dispatched: a 32 x 24 target takes 4 x 3 groups,
  // while one 33 wide would take 5. The shader's bounds test drops the invocations that hang over
  // the edge.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (target.width + 7) / 8, (target.height + 7) / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
  render::testing::submit(context, encoder);
}

// Uploads a W x H image. The vector must hold exactly W * H texels, and Texel must have the size
// of the format's texel, since the row pitch is worked out from it.
template <class Texel>
gpu::TextureTarget texture_of(const gpu::GpuContext& context, std::string_view label, WGPUTextureFormat format,
                              const std::vector<Texel>& texels) {
  gpu::TextureTarget t = gpu::storage_texture(context, label, W, H, format, WGPUTextureUsage_CopyDst);
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = t.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  // 512 bytes for four halves a texel, 256 for one float. A queue write does not need rows aligned
  // to 256 bytes as a buffer copy does.
  layout.bytesPerRow = W * sizeof(Texel);
  layout.rowsPerImage = H;
  const WGPUExtent3D extent{W, H, 1};
  // The queue takes its copy of the data during the call, so callers may pass temporaries such as
  // the result of `halves`.
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * sizeof(Texel), &layout, &extent);
  return t;
}

// Four halves make the 8 bytes of an RGBA16Float texel, which is the Texel size texture_of counts
// on.
std::vector<std::array<std::uint16_t, 4>> halves(const std::vector<glm::vec4>& v) {
  std::vector<std::array<std::uint16_t, 4>> out;
  for (const glm::vec4& x : v) out.push_back(objects::half4(x));
  return out;
}

// The screen GI over the cast scene, with its inputs as textures.
struct ScreenRig {
  gpu::GpuContext context;
  ScreenScene scene;
  webgpu::BindGroupLayout environment_layout;
  GiScreenPipelines pipelines;
  gbuffer::GBuffer gbuffer;
  gpu::TextureTarget history;
  GiScreenTargets targets;
  render::testing::EnvironmentData environment;

  // The order matters: the targets are created from the pipelines, the G-buffer's views and the
  // history's view, so these all have to exist first.
  explicit ScreenRig(const gpu::GpuContext& c) : context(c), scene(cast_scene(0)) {
    environment_layout = environment::bind_group_layout(context);
    pipelines = build_pipelines(context, environment_layout);
    gbuffer.normal = texture_of(context, "gbuffer normal", WGPUTextureFormat_RGBA16Float, halves(scene.normal));
    gbuffer.depth = texture_of(context, "gbuffer depth", WGPUTextureFormat_R32Float, scene.depth);
    // No motion, since camera and scene stand still: each pixel finds its history at its own
    // place.
    gbuffer.motion = texture_of(context, "gbuffer motion", WGPUTextureFormat_RG32Float,
                                std::vector<glm::vec2>(std::size_t{W} * H, glm::vec2(0.0f)));
    history = texture_of(context, "taa history", WGPUTextureFormat_RGBA16Float, halves(scene.history));
    // Both parities get the same history picture, so what the reflections fetch does not depend on
    // whether the frame is even or odd.
    targets = create_targets(pipelines, context, W, H, 8, gbuffer, {history.view.get(), history.view.get()});
    // A blue sky over a volume out of reach.
    environment.sky_view = render::testing::Image::filled(1, 1, 1, glm::vec4(0.05f, 0.1f, 0.25f, 1.0f));
  }

  // The frame of this index: its parity's targets written.
  void frame(std::uint32_t frame_index) {
    // Only the uniform is taken from the new cast. The textures made in the constructor stay valid
    // because the geometry does not depend on the index.
    environment.frame = cast_scene(frame_index).frame;
    const render::testing::EnvironmentGroup group(context, environment_layout, environment);
    const auto encoder = render::testing::encoder(context);
    // Even frames write the targets of index 0 and odd ones those of index 1, so a test reading
    // results has to pick the index by the last frame's parity.
    encode(pipelines, encoder, targets, group.group, frame_index % 2);
    render::testing::submit(context, encoder);
  }

  // Uses the target's own size, as the reflections are half as wide and half as high as the
  // screen.
  std::vector<glm::vec4> read(const gpu::TextureTarget& t) const {
    return render::testing::read_texels(context, t.view.get(), render::testing::TexelKind::Float2D,
                                        glm::uvec3(t.width, t.height, 1));
  }
};

bool finite(glm::vec4 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w); }

// Runs frame 0 twice over different garbage in the other parity's targets and asks for identical
// results. NaN would spread through most arithmetic, but a min or max can swallow it; the second
// run's large finite value would show there as a difference.
TEST(GiScreenGpu, TheFirstFramesIrradianceIsFiniteOccludedWhereDueAndReadsNoHistory) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  ScreenRig rig(context);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Frame 0 writes the targets of index 0 and must not read those of index 1.
  const auto first_frame = [&](glm::vec4 garbage) {
    fill(context, rig.targets.diffuse[1], garbage);
    fill(context, rig.targets.diffuse_depth[1], garbage);
    fill(context, rig.targets.reflections[1], garbage);
    rig.frame(0);
    return std::pair(rig.read(rig.targets.diffuse[0]), rig.read(rig.targets.reflections[0]));
  };
  const auto [diffuse, reflections] = first_frame(glm::vec4(nan));
  const auto [diffuse_again, reflections_again] = first_frame(glm::vec4(1.0e4f));
  ASSERT_EQ(diffuse.size(), std::size_t{W} * H);
  float open = 0.0f, beside = 0.0f;
  int open_count = 0, beside_count = 0;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::size_t i = std::size_t{y} * W + x;
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      const glm::vec4 d = diffuse[i];
      ASSERT_TRUE(finite(d));
      EXPECT_EQ(d, diffuse_again[i]) << "the first frame read a history";
      if (rig.scene.seen[i] == Seen::Sky) {
        // Sky pixels have no surface to light: no irradiance, and an openness of 1, meaning
        // unoccluded.
        EXPECT_EQ(d, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        continue;
      }
      EXPECT_GE(d.a, 0.0f);
      EXPECT_LE(d.a, 1.0f);
      // Blue is the sky's strongest channel, 0.25 against 0.05 in red.
      EXPECT_GT(d.b, 0.0f) << "the sky lights every surface";
      if (rig.scene.seen[i] != Seen::Floor) continue;
      // The floor just in front of the box's foot, against open floor.
      const glm::vec3 p = rig.scene.frame.camera_position + rig.scene.pixel_ray(glm::vec2(x, y) + 0.5f) *
                                                               (-rig.scene.frame.camera_position.y /
                                                                rig.scene.pixel_ray(glm::vec2(x, y) + 0.5f).y);
      // A strip a quarter of a metre deep before the box's +z face, kept within |x| < 0.5 so that
      // it stays off the corners at 0.6. Floor between this strip and the open area counts for
      // neither mean.
      if (std::abs(p.x) < 0.5f && p.z > BOX_HIGH.z && p.z < BOX_HIGH.z + 0.25f) {
        beside += d.a, ++beside_count;
      } else if (glm::distance(glm::vec2(p.x, p.z), glm::vec2(0.0f, -1.7f)) > 2.0f) {
        open += d.a, ++open_count;
      }
    }
  }
  // Both counts must be above zero before they divide the sums below.
  ASSERT_GT(beside_count, 0);
  ASSERT_GT(open_count, 0);
  EXPECT_LT(beside / beside_count, 0.85f * (open / open_count));
  for (std::size_t i = 0; i < reflections.size(); ++i) {
    ASSERT_TRUE(finite(reflections[i])) << i;
    EXPECT_EQ(reflections[i], reflections_again[i]) << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A mirror floor under a red box: once settled, the reflection texels of the
// box's mirror image hold last frame's colour at the mirrored pixels; sky
// and rough texels hold nothing.
TEST(GiScreenGpu, AMirrorFloorReflectsTheBoxAsLastFrameShowedIt) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  ScreenRig rig(context);
  constexpr std::uint32_t FRAMES = 40;
  // Starts at 1, since frame 0 ignores the history. The last index, 40, is even, so the result
  // lies in the targets of index 0.
  for (std::uint32_t f = 1; f <= FRAMES; ++f) rig.frame(f);
  const std::uint32_t parity = FRAMES % 2;
  const std::vector<glm::vec4> texels = rig.read(rig.targets.reflections[parity]);
  const ScreenScene& s = rig.scene;
  // The corner this last frame sampled in every 2 x 2 block.
  const glm::uvec2 corner(FRAMES & 1u, (FRAMES >> 1) & 1u);
  // Whether every pixel of a texel's block sees the box in the mirror, well
  // inside the box's image, so that filtering reads only its colour.
  const auto mirrors_box = [&](std::uint32_t tx, std::uint32_t ty) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      const glm::uvec2 pixel = glm::uvec2(tx, ty) * 2u + glm::uvec2(k & 1u, k >> 1);
      if (s.seen[s.at(pixel)] != Seen::Floor) return false;
      const glm::vec3 d = s.pixel_ray(glm::vec2(pixel) + 0.5f);
      const glm::vec3 p = s.frame.camera_position + d * (-s.frame.camera_position.y / d.y);
      const glm::vec3 r = glm::reflect(d, glm::vec3(0, 1, 0));
      // The start is lifted a millimetre off the floor. The reflected ray climbs, so cast can
      // return only the box or the sky.
      const Hit hit = cast(p + r * 1e-3f, r);
      const auto image = hit.seen == Seen::Box ? s.pixel_of(p + r * hit.t) : std::nullopt;
      if (!image) return false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const glm::ivec2 q = glm::ivec2(*image) + glm::ivec2(dx, dy);
          // The bounds are tested first, so that a negative coordinate never reaches the unsigned
          // index. The neighbours must show the box directly as well, or filtering would mix in
          // floor or sky.
          if (q.x < 0 || q.y < 0 || q.x >= int(W) || q.y >= int(H) || s.seen[s.at(glm::uvec2(q))] != Seen::Box)
            return false;
        }
    }
    return true;
  };
  int mirrored = 0;
  for (std::uint32_t ty = 0; ty < H / 2; ++ty) {
    for (std::uint32_t tx = 0; tx < W / 2; ++tx) {
      const glm::vec4 got = texels[std::size_t{ty} * (W / 2) + tx];
      SCOPED_TRACE(::testing::Message() << "texel " << tx << ", " << ty);
      const glm::uvec2 sampled = glm::uvec2(tx, ty) * 2u + corner;
      // One pixel of the block decides whether the texel reflects at all, so this must look at the
      // corner sampled last and not at the whole block.
      if (s.seen[s.at(sampled)] != Seen::Floor) {
        EXPECT_EQ(got, glm::vec4(0.0f)) << "sky or too rough";
        continue;
      }
      // The history is read between texels: the neighbours mirror the box too.
      bool inside = tx > 0 && ty > 0 && tx + 1 < W / 2 && ty + 1 < H / 2;
      // The border test above keeps tx - 1 and ty - 1 from wrapping round below zero; the loops
      // stop at the first neighbour that fails.
      for (int dy = -1; dy <= 1 && inside; ++dy)
        for (int dx = -1; dx <= 1 && inside; ++dx) inside = mirrors_box(tx + dx, ty + dy);
      if (!inside) continue;
      ++mirrored;
      // The colour is stored multiplied by alpha, so it is divided out below, and this assertion
      // keeps that divisor well away from zero. The tolerance is then 0.19 on the red of 3.0 and
      // 0.022 on the blue of 0.2.
      ASSERT_GT(got.a, 0.9f);
      const glm::vec3 colour = glm::vec3(got) / got.a;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(colour[c], BOX_COLOUR[c], 0.06f * BOX_COLOUR[c] + 0.01f) << "channel " << c;
    }
  }
  // Without this the test would pass if no texel qualified for the comparison.
  EXPECT_GE(mirrored, 4);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The integration alone over a wall square to the view, under a grid of
// probes that all lie in the wall and face as it does, each with its own
// constant light: every pixel's irradiance is the bilinear blend of the
// four probes round it (the edge tiles repeated past the grid), as worked
// out here. A probe read from the wrong tile shows.
TEST(GiScreenGpu, EachPixelBlendsTheFourProbesRoundIt) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  Camera camera;
  camera.fov_y = 1.0f;
  camera.near = 0.1f;
  render::testing::EnvironmentData environment;
  environment.frame = still_frame(camera, 0);
  // An axis, so that the normal is exact in the G-buffer's halves.
  const glm::vec3 forward = glm::inverse(environment.frame.view) * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
  ASSERT_NEAR(glm::length(glm::abs(forward) - glm::vec3(0.0f, 0.0f, 1.0f)), 0.0f, 1e-6f);
  constexpr float DISTANCE = 3.0f;

  const glm::uvec2 grid = probe_grid_size(W, H);
  // Red alone tells the tiles apart: the grid is 4 x 3, so x adds at most 3 and never reaches the
  // 5 that a row adds. Green falls along x and blue rises along y, which shows swapped axes.
  const auto light_of = [](glm::ivec2 tile) {
    return glm::vec3(1.0f + tile.x + 5.0f * tile.y, 10.0f - tile.x, 2.0f + tile.y);
  };
  // Zeros leave every coefficient but the first empty, so a probe's light is the same from all
  // directions.
  std::vector<float> records(std::size_t{grid.x} * grid.y * PROBE_SIZE / 4, 0.0f);
  for (std::uint32_t ty = 0; ty < grid.y; ++ty) {
    for (std::uint32_t tx = 0; tx < grid.x; ++tx) {
      // Rows of tiles, 44 floats a probe: tile (1, 2) starts at float (2 * 4 + 1) * 44 = 396.
      float* probe = &records[(std::size_t{ty} * grid.x + tx) * PROBE_SIZE / 4];
      const glm::vec3 light = light_of(glm::ivec2(tx, ty));
      std::copy_n(&light.x, 3, probe);  // sh[0]
      const glm::vec3 at = camera.position + forward * DISTANCE;
      std::copy_n(&at.x, 3, probe + 36);
      probe[39] = 1.0f;  // landed
      const glm::vec3 n = -forward;
      std::copy_n(&n.x, 3, probe + 40);
    }
  }
  const webgpu::Buffer probes = render::testing::buffer(context, records.size() * 4,
                                                        WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  wgpuQueueWriteBuffer(context.queue.get(), probes.get(), 0, records.data(), records.size() * 4);

  const std::size_t pixels = std::size_t{W} * H;
  const glm::vec4 normal(lighting::oct_encode(-forward), 0.5f, 0.0f);
  const auto normals = texture_of(context, "gbuffer normal", WGPUTextureFormat_RGBA16Float,
                                  halves(std::vector<glm::vec4>(pixels, normal)));
  // The projection's depth is near / distance, here 0.1 / 3 = 0.033. The same value in every pixel
  // makes a plane square to the view, the one the probes lie in.
  const auto depth = texture_of(context, "gbuffer depth", WGPUTextureFormat_R32Float,
                                std::vector<float>(pixels, camera.near / DISTANCE));
  const auto motion = texture_of(context, "gbuffer motion", WGPUTextureFormat_RG32Float,
                                 std::vector<glm::vec2>(pixels, glm::vec2(0.0f)));
  // The layout wants history bound, though the frame index is 0 and the first frame reads none.
  // Nothing needs to be written into these two.
  const auto history = gpu::storage_texture(context, "history", W, H, WGPUTextureFormat_RGBA16Float);
  const auto history_distance = gpu::storage_texture(context, "history distance", W, H, WGPUTextureFormat_R32Float);
  const auto output = gpu::storage_texture(context, "output", W, H, WGPUTextureFormat_RGBA16Float);
  const auto distance_output = gpu::storage_texture(context, "distance output", W, H, WGPUTextureFormat_R32Float);

  const webgpu::BindGroupLayout environment_layout = environment::bind_group_layout(context);
  const GiScreenPipelines pipelines = build_pipelines(context, environment_layout);
  // The order is that of the bindings in integrate_layout; the history distance and its output
  // come last, apart from the colour pair.
  const std::array<gpu::Resource, 8> resources = {
      gpu::Resource::of(normals.view), gpu::Resource::of(depth.view),   gpu::Resource::of(motion.view),
      gpu::Resource::of(history.view), gpu::Resource::of(probes),       gpu::Resource::of(output.view),
      gpu::Resource::of(history_distance.view), gpu::Resource::of(distance_output.view)};
  const auto group = gpu::bind_group(context, "probe integrate", pipelines.integrate_layout, resources);
  const render::testing::EnvironmentGroup environment_group(context, environment_layout, environment);
  const auto encoder = render::testing::encoder(context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipelines.integrate.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment_group.group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (W + 7) / 8, (H + 7) / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
  render::testing::submit(context, encoder);
  const std::vector<glm::vec4> got = render::testing::read_texels(
      context, output.view.get(), render::testing::TexelKind::Float2D, glm::uvec3(W, H, 1));
  ASSERT_EQ(got.size(), pixels);

  const glm::ivec2 last_tile = glm::ivec2(grid) - 1;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      // The pixels of an 8 x 8 block share the four probes nearest its centre.
      const glm::vec2 block_centre = glm::vec2(x / 8 * 8, y / 8 * 8) + 4.0f;
      // With probes 16 pixels apart at tile centres, pixel x = 20 has block centre 20, base 0 and
      // fraction 20.5 / 16 - 0.5 = 0.78. At x = 0 the base is -1, and clamping makes both columns
      // tile 0.
      const glm::vec2 base = glm::floor(block_centre / float(PROBE_SPACING) - 0.5f);
      const glm::vec2 fraction = (glm::vec2(x, y) + 0.5f) / float(PROBE_SPACING) - 0.5f - base;
      glm::vec3 sum(0.0f);
      float total = 0.0f;
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const glm::ivec2 tile = glm::clamp(glm::ivec2(base) + glm::ivec2(i, j), glm::ivec2(0), last_tile);
          // The floor of 0.001 does act: a fraction of 0.03125 on both axes gives a share of
          // 0.00098, which is raised.
          const float share = std::max((i == 1 ? fraction.x : 1.0f - fraction.x) *
                                           (j == 1 ? fraction.y : 1.0f - fraction.y),
                                       0.001f);
          // A constant light's first coefficient times its basis value 0.282095 is the radiance,
          // and pi times that the irradiance. Tile (0, 0) with red 1 gives 0.886.
          sum += share * light_of(tile) * 0.282095f * glm::pi<float>();
          total += share;
        }
      }
      // Raised shares can add up to slightly more than 1, so the sum is normalised.
      const glm::vec3 want = sum / total;
      const glm::vec4 pixel = got[std::size_t{y} * W + x];
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], want[c], 2e-3f * want[c]) << "channel " << c;
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The history's share of each new value fades at the same speed in seconds
// at any frame rate.
TEST(GiScreenGpu, FrameRateBlendIsTheRatePerSixtiethCompounded) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  struct Case {
    float rate, seconds;
  };
  // The first two cases must stay first and keep the same rate: the last check compares them. A
  // rate of 1 replaces everything whatever the time.
  const Case cases[] = {{0.08f, 1.0f / 60.0f}, {0.08f, 1.0f / 30.0f}, {0.25f, 0.001f}, {0.07f, 0.25f}, {1.0f, 0.1f}};
  render::testing::Probe probe;
  probe.count = std::size(cases);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    probe.body += fmt::format("out[{}] = vec4f(frame_rate_blend({}, {}));\n", i, render::testing::wgsl(cases[i].rate),
                              render::testing::wgsl(cases[i].seconds));
  }
  const auto got = render::testing::run_environment_probe(context, render::testing::EnvironmentData{}, probe);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // What is kept compounds: 0.08 over 1/30 s keeps 0.92 twice, so the share is 1 - 0.8464 =
    // 0.1536.
    const double want = 1.0 - std::pow(1.0 - cases[i].rate, cases[i].seconds * 60.0);
    EXPECT_NEAR(got[i].x, want, 1e-5) << cases[i].rate << " over " << cases[i].seconds << " s";
  }
  // Two frames of 1/60 s take what one of 1/30 s takes.
  EXPECT_NEAR(1.0 - (1.0 - got[0].x) * (1.0 - got[0].x), got[1].x, 1e-5);
}

// A ray that does not move along an axis never crosses that axis' planes,
// on whichever side of its start they lie (a tiny negative step would
// otherwise put the crossing far behind the start).
TEST(GiScreenGpu, ARayStillAlongAnAxisNeverCrossesItsPlanes) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  render::testing::Probe probe;
  probe.includes = {"gi/screen_trace.wgsl"};
  probe.declarations =
      "@group(0) @binding(0) var depth_pyramid: texture_2d<f32>;\n"
      "@group(0) @binding(1) var normal_tex: texture_2d<f32>;\n";
  probe.count = 3;
  // The arguments are planes, start, inverse step and the still flags. In the first case y crosses
  // at (0.45 - 0.5) * -4 = 0.2, while x, at 1e-13, counts as still. The second puts the plane on
  // the other side of the start. The third moves on both axes, one each way, and both cross at
  // 0.2.
  probe.body = R"(
    let ray = vec2f(-1.0e-13, -0.25);
    let still = abs(ray) <= vec2f(1.0e-12);
    let inv = select(1.0 / ray, vec2f(3.0e38), still);
    out[0] = vec4f(crossings(vec2f(0.45, 0.45), vec2f(0.5, 0.5), inv, still), 0.0, 0.0);
    out[1] = vec4f(crossings(vec2f(0.55, 0.55), vec2f(0.5, 0.5), inv, still), 0.0, 0.0);
    let moving = vec2<bool>(false, false);
    out[2] = vec4f(crossings(vec2f(0.45, 0.55), vec2f(0.5, 0.5), vec2f(-4.0, 4.0), moving), 0.0, 0.0);
  )";
  // R32Float cannot be filtered without an optional feature, hence the unfilterable type for the
  // pyramid.
  const webgpu::BindGroupLayout layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                                             .texture(WGPUTextureSampleType_UnfilterableFloat)
                                             .texture(WGPUTextureSampleType_Float)
                                             .finish(context, "screen trace inputs");
  // One texel each is enough: the textures only fill the bindings, and the probe's body calls
  // nothing but `crossings`.
  const gpu::TextureTarget pyramid = gpu::storage_texture(context, "depth pyramid", 1, 1, WGPUTextureFormat_R32Float);
  const gpu::TextureTarget normals = gpu::storage_texture(context, "gbuffer normal", 1, 1, WGPUTextureFormat_RGBA16Float);
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(pyramid.view), gpu::Resource::of(normals.view)};
  const render::testing::ProbeGroup own{layout, gpu::bind_group(context, "screen trace inputs", layout, resources)};
  const auto got = render::testing::run_environment_probe(context, render::testing::EnvironmentData{}, probe, own);
  ASSERT_EQ(got.size(), 3u);
  // Compared exactly, because a still axis must return the very sentinel and not a product with
  // it, which would change sign with the plane's side.
  EXPECT_EQ(got[0].x, 3.0e38f);
  EXPECT_EQ(got[1].x, 3.0e38f);
  EXPECT_FLOAT_EQ(got[0].y, 0.2f);
  EXPECT_FLOAT_EQ(got[2].x, 0.2f);
  EXPECT_FLOAT_EQ(got[2].y, 0.2f);
}

}  // namespace
}  // namespace tarnwick::render::gi::screen
