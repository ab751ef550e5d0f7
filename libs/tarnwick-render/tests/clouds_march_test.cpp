// The cloud model's pieces and its march, probed against the tests' own C++
// evaluation over small hand-made noise textures whose values are the same
// everywhere (so filtering cannot tell GPU and C++ apart), with the edge
// cases of the layer's geometry and density.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "environment_testing.h"
#include "sky_reference.h"

namespace tarnwick::render {
namespace {

using namespace reference;
using testing::EnvironmentData;
using testing::Image;
using testing::wgsl;

// Checks the cloud shader functions by running them in compute probes and comparing what they
// write with a C++ evaluation of the same formulas. A test uploads the Noise values through
// noise_group, writes a shader body that stores its cases in out, and runs it with the inputs from
// cloudy(). Model then evaluates the same cases from the same EnvironmentData and the same Noise,
// so a change to one side's inputs has to reach the other too. Results are matched to cases by
// their position in out, so the loop that writes the body and the loop that checks it must go in
// the same order.
constexpr double PLANET = 6360000.0;

// ---- The fixture: constant noise and a made-up coverage table ----

struct Noise {
  // The first channel is the main shape and the other three are weighted into cells: 0.625 * 0.5 +
  // 0.25 * 0.45 + 0.125 * 0.4 = 0.475. Model::density turns that into a base shape of (0.8 +
  // 0.525) / 1.525, about 0.87.
  glm::vec4 shape{0.8f, 0.5f, 0.45f, 0.4f};
  // The first three channels weigh up to 0.625 * 0.3 + 0.25 * 0.6 + 0.125 * 0.5 = 0.4 in the
  // erosion. The first also serves as the cirrus fibres.
  glm::vec4 detail{0.3f, 0.6f, 0.5f, 1.0f};
  // In order: the value ranked through cdf, the shift of the cloud type around 0.5, and the cirrus
  // streaks.
  glm::vec4 weather{0.6f, 0.7f, 0.5f, 1.0f};
  std::array<float, 256> cdf{};

  // The table rises as a power of 1.5, so a rank differs from the value looked up: cdf[63] is 0.25
  // to the 1.5, or 0.125. The last entry is set outright because a test compares it with exactly
  // 1, which then does not hang on how pow rounds.
  Noise() {
    for (std::size_t i = 0; i < 256; ++i) cdf[i] = std::pow(float(i + 1) / 256.0f, 1.5f);
    cdf[255] = 1.0f;
  }
};

// Holds the noise's GPU objects next to the bind group made from them. Tests hand on either the
// whole ProbeGroup or, when one pipeline serves several runs, its layout and its group apart.
struct NoiseGroup {
  webgpu::Texture shape, detail, weather;
  webgpu::TextureView shape_view, detail_view, weather_view;
  webgpu::Sampler sampler;
  webgpu::Buffer cdf;
  testing::ProbeGroup group;
};

// Turns the Noise values into the five resources that cloud_probe declares. The textures can be
// tiny because their texels are all equal: wherever a lookup lands and however it is filtered, it
// gives the same value.
NoiseGroup noise_group(const gpu::GpuContext& context, const Noise& n) {
  NoiseGroup g;
  g.shape = Image::filled(4, 4, 4, n.shape).upload(context, "shape", true);
  g.detail = Image::filled(4, 4, 4, n.detail).upload(context, "detail", true);
  g.weather = Image::filled(4, 4, 1, n.weather).upload(context, "weather");
  g.shape_view = objects::view(g.shape, WGPUTextureViewDimension_3D);
  g.detail_view = objects::view(g.detail, WGPUTextureViewDimension_3D);
  g.weather_view = testing::view_of(g.weather, false);
  g.sampler = testing::environment_test_sampler(context, WGPUAddressMode_Repeat);
  g.cdf = render::testing::storage_with(context, std::as_bytes(std::span(n.cdf)));
  // The entries follow bindings 0 to 4 of cloud_probe. Shape and detail have the same type, so
  // swapping them would raise no binding error and show only as wrong densities.
  g.group.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                       .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                       .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                       .texture(WGPUTextureSampleType_Float)
                       .sampler(WGPUSamplerBindingType_Filtering)
                       .storage(true)
                       .finish(context, "cloud noise probe");
  // Same order as the layout entries above; the two lists and the shader's declarations change
  // together.
  const std::array<gpu::Resource, 5> resources = {gpu::Resource::of(g.shape_view), gpu::Resource::of(g.detail_view),
                                                  gpu::Resource::of(g.weather_view), gpu::Resource::of(g.sampler),
                                                  gpu::Resource::of(g.cdf)};
  g.group.group = gpu::bind_group(context, "cloud noise probe", g.group.layout, resources);
  return g;
}

// Wraps a shader body with the noise bindings of group 0. The count is the number of elements of
// out that the body writes, so it must match the highest index used plus one.
testing::Probe cloud_probe(std::string body, std::size_t count) {
  testing::Probe probe;
  probe.includes = {"clouds/common.wgsl"};
  probe.declarations =
      "@group(0) @binding(0) var shape_noise: texture_3d<f32>;\n"
      "@group(0) @binding(1) var detail_noise: texture_3d<f32>;\n"
      "@group(0) @binding(2) var weather_map: texture_2d<f32>;\n"
      "@group(0) @binding(3) var noise_sampler: sampler;\n"
      "@group(0) @binding(4) var<storage, read> coverage_cdf: array<f32, 256>;\n";
  probe.body = std::move(body);
  probe.count = count;
  return probe;
}

// A cumulus layer from 1500 m to 3500 m over a camera near the ground.
EnvironmentData cloudy() {
  // The tests start from this state and change a copy for their cases. The camera's 2 m height
  // puts it below the layer, so rays have to climb to 1500 m before they meet cloud.
  EnvironmentData in;
  in.frame.camera_position = {120.0f, 2.0f, -40.0f};
  in.frame.sun_direction = glm::normalize(glm::vec3(0.3f, 0.6f, -0.5f));
  in.frame.sun_illuminance = 10.0f;
  in.frame.sun_color = {1.0f, 0.96f, 0.9f};
  in.frame.sky_intensity = 2.0f;
  in.frame.night_sky = 0.001f;
  // One texel each for transmittance and sky, so these lookups do not depend on direction or
  // height.
  in.transmittance = Image::filled(1, 1, 1, glm::vec4(0.9f, 0.8f, 0.7f, 1.0f));
  in.sky_view = Image::filled(1, 1, 1, glm::vec4(0.02f, 0.04f, 0.09f, 1.0f));
  in.clouds.enabled = 1.0f;
  in.clouds.coverage = 0.55f;
  in.clouds.cloud_type = 0.8f;
  in.clouds.base = 1500.0f;
  in.clouds.top = 3500.0f;
  in.clouds.density = 1.0f;
  in.clouds.cirrus = 0.5f;
  in.clouds.rain = 0.2f;
  // Model reads neither the wind offset nor the evolution. That is right only while the noise is
  // constant, since moving the point of a lookup then changes nothing.
  in.clouds.wind_offset = {300.0f, -200.0f};
  in.clouds.evolution = 50.0f;
  in.clouds.wind_direction = {0.6f, 0.8f};
  return in;
}

// ---- The model in C++ over the constant noise ----

struct Model {
  // Both members are references: the inputs must outlive the Model, and a later change to them
  // shows in its next result.
  const EnvironmentData& in;
  const Noise& noise;

  const clouds::CloudUniform& c() const { return in.clouds; }
  // Values such as 0.8 have no exact 16-bit form, so the model starts from the rounded ones. The
  // coverage table is used as it is, because its buffer holds full floats.
  glm::vec4 shape() const { return testing::half_of(noise.shape); }
  glm::vec4 detail() const { return testing::half_of(noise.detail); }
  glm::vec4 weather() const { return testing::half_of(noise.weather); }

  // Distance to the sphere at height shell, the far root of t * t + 2 * b * t + c = 0. Squared
  // radii are near 4e13, where floats lie about 4 million apart, so c is formed as a product
  // instead of a difference of squares. For b above 0 the root is rewritten to avoid subtracting
  // two near-equal numbers: from 2 m straight up to 1500 m it is 1498 * 12721502 / 12721502 =
  // 1498.
  static float shell_exit(float h, float mu, float shell) {
    const float r = 6360000.0f + h, b = r * mu, c = (h - shell) * (2.0f * 6360000.0f + h + shell);
    const float s = std::sqrt(std::max(b * b - c, 0.0f));
    return b > 0.0f ? -c / (b + s) : -b + s;
  }

  // Height after t metres on a curved planet. Floats near 6.36 million lie 0.5 m apart, so
  // subtracting two radii would round the height to half metres; dividing grow by the sum of the
  // radii keeps the small part exact. At t = 0 it gives h back.
  static float height_along(float h, float mu, float t) {
    const float r = 6360000.0f + h, grow = t * t + 2.0f * r * t * mu;
    return h + grow / (std::sqrt(r * r + grow) + r);
  }

  // Start and end of the ray's stretch in the layer. A miss is returned as {1, 0}, an end before
  // its start, and callers must test for that before using the span.
  glm::vec2 layer_span(float h, float mu) const {
    float enter = 0.0f, exit = 0.0f;
    if (h < c().base) {
      const float r = 6360000.0f + h;
      // A downward ray whose discriminant against the ground sphere is not negative hits the
      // ground before the layer. From 2 m up the horizon lies at a mu of about -0.0008, so -0.1 is
      // a miss.
      if (mu < 0.0f && r * r * (mu * mu - 1.0f) + 6360000.0f * 6360000.0f >= 0.0f) return {1.0f, 0.0f};
      enter = shell_exit(h, mu, c().base);
      exit = shell_exit(h, mu, c().top);
    } else if (h <= c().top) {
      // The camera is inside, so the stretch starts at 0. Looking down needs no ground test here,
      // because density is 0 below the base.
      exit = shell_exit(h, mu, c().top);
    } else {
      return {1.0f, 0.0f};
    }
    // A level ray from 2 m reaches a base of 1500 m only after about 138 km, so it counts as a
    // miss. A stretch that does start in range is cut to 40 km.
    if (enter > 90000.0f) return {1.0f, 0.0f};
    return {enter, std::min(exit, enter + 40000.0f)};
  }

  float layer_fraction(float height) const {
    // The max with 1 keeps a layer without thickness from dividing by zero.
    return std::clamp((height - c().base) / std::max(c().top - c().base, 1.0f), 0.0f, 1.0f);
  }

  // Blends the two neighbouring entries: 0.5 becomes 127.5, halfway between cdf[127] and cdf[128].
  // At 1 the index is 255 and the next one is held at 255, so the lookup stays in the table.
  float coverage_rank(float value) const {
    const float x = std::clamp(value, 0.0f, 1.0f) * 255.0f;
    const std::size_t i = std::size_t(std::floor(x));
    return mix(noise.cdf[i], noise.cdf[std::min<std::size_t>(i + 1, 255)], x - std::floor(x));
  }

  // Blends three height curves by kind: 0 is pure stratus, 0.5 pure strato, 1 pure cumulus. With
  // kind 0.75 the first mix has already reached strato and the second is half cumulus. The curves
  // start at 0 at the base and are back to 0 at 0.4, 0.75 and 1 of the layer.
  static float height_profile(float h, float kind) {
    const float stratus = smoothstep(0.0f, 0.1f, h) * (1.0f - smoothstep(0.25f, 0.4f, h));
    const float strato = smoothstep(0.0f, 0.12f, h) * (1.0f - smoothstep(0.45f, 0.75f, h));
    const float cumulus = smoothstep(0.0f, 0.07f, h) * (1.0f - smoothstep(0.6f, 1.0f, h));
    const float low = mix(stratus, strato, std::clamp(2.0f * kind, 0.0f, 1.0f));
    return mix(low, cumulus, std::clamp(2.0f * kind - 1.0f, 0.0f, 1.0f));
  }

  // The result is not clamped, and hi must differ from lo.
  static float remap(float x, float lo, float hi, float a, float b) { return a + (x - lo) / (hi - lo) * (b - a); }

  // Cloud density from 0 to 1 at a height. Cheap leaves out the detail erosion, which can only
  // lower the value, so a cheap result of 0 means the full one is 0 too; march relies on that to
  // skip empty steps.
  float density(float height, bool cheap) const {
    const float h = layer_fraction(height);
    if (h <= 0.0f || h >= 1.0f || c().coverage <= 0.001f) return 0.0f;
    const glm::vec4 w = weather();
    // The weather moves the type by at most 0.175 either way; here 0.8 becomes 0.87.
    const float kind = std::clamp(c().cloud_type + (w.y - 0.5f) * 0.35f, 0.0f, 1.0f);
    // The anvil needs a layer thicker than 3500 m and a height in its upper part. The default
    // layer of 2000 m has none, while one of 6500 m at 0.96 of its height with type 1 has a full
    // one.
    const float anvil =
        c().cloud_type * smoothstep(3500.0f, 6500.0f, c().top - c().base) * smoothstep(0.65f, 0.95f, h);
    const float coverage = mix(c().coverage, std::sqrt(c().coverage), anvil);
    // The rank of the weather value is shifted by the coverage: a weather of 0.6 ranks near 0.467,
    // and coverage 0.55 makes that about 0.567.
    const float local = std::clamp(coverage_rank(w.x) + 2.0f * coverage - 1.0f, 0.0f, 1.0f);
    // Leaving here also keeps the remap below from dividing by zero, since its range is exactly
    // local wide.
    if (local <= 0.0f) return 0.0f;
    const float profile = std::max(height_profile(h, kind), anvil * (1.0f - smoothstep(0.95f, 1.0f, h)));
    const glm::vec4 s = shape();
    const float cells = 0.625f * s.y + 0.25f * s.z + 0.125f * s.w;
    const float base_shape = remap(s.x, cells - 1.0f, 1.0f, 0.0f, 1.0f);
    // Only what rises above 1 - local stays. In the default layer at 2200 m the profile is 1, so
    // 0.87 against a threshold of 0.43 gives 0.77, and times local about 0.44.
    float d = std::clamp(remap(base_shape * profile, 1.0f - local, 1.0f, 0.0f, 1.0f), 0.0f, 1.0f) * local;
    d *= 0.35f + 0.65f * smoothstep(0.15f, 0.85f, base_shape);
    if (cheap || d <= 0.0f) return d;
    const glm::vec4 t = detail();
    const float one = 0.625f * t.x + 0.25f * t.y + 0.125f * t.z;
    const float fine = 0.7f * one + 0.3f * one;
    // Erosion uses the noise as it is at the base and inverted from a quarter of the layer
    // upwards. At 2200 m that is 0.6 at a strength of about 0.51, which takes the 0.44 above down
    // to about 0.19.
    const float erode = mix(fine, 1.0f - fine, std::clamp(4.0f * h, 0.0f, 1.0f));
    const float strength = mix(0.25f, 0.55f, kind);
    return std::clamp(remap(d, erode * strength, 1.0f, 0.0f, 1.0f), 0.0f, 1.0f);
  }

  // The Henyey-Greenstein phase function. With g = 0 it is the even 1 / (4 * PI), and d stays
  // positive as long as g lies strictly between -1 and 1.
  static float hg(float cos_angle, float g) {
    const float d = 1.0f + g * g - 2.0f * g * cos_angle;
    return (1.0f - g * g) / (4.0f * PI * d * std::sqrt(d));
  }
  // Seven parts forward lobe to three parts backward lobe. A smaller scale pulls both towards even
  // scattering.
  static float cloud_phase(float cos_angle, float scale) {
    return mix(hg(cos_angle, -0.25f * scale), hg(cos_angle, 0.8f * scale), 0.7f);
  }
  // Approximates light scattered several times by four terms, where each next one has half the
  // strength, 0.45 of the optical depth and half the directionality. Deep in a cloud the later
  // terms dominate: at depth 2.5 the first lets through 0.08 and the second 0.32.
  static float sun_scattering(float depth, float cos_angle) {
    float sum = 0.0f, strength = 1.0f, reach = 1.0f, spread = 1.0f;
    for (int i = 0; i < 4; ++i) {
      sum += strength * cloud_phase(cos_angle, spread) * std::exp(-depth * reach);
      strength *= 0.5f, reach *= 0.45f, spread *= 0.5f;
    }
    return sum;
  }

  glm::vec3 sun_at_height(float height) const {
    // Heights are in metres and GROUND_RADIUS in kilometres, hence the 0.001.
    const float r = GROUND_RADIUS + 0.001f * height, mu = in.frame.sun_direction.y;
    return Environment{in}.transmittance(r, mu) * in.frame.sun_color * in.frame.sun_illuminance * above_horizon(r, mu);
  }

  // Optical depth towards the sun, sampled at the middle of steps that grow as 1, 2, 3 and so on.
  // Four samples over 2000 m give steps of 200, 400, 600 and 800 m at 100, 400, 900 and 1600 m.
  // The first two use the full density and the rest the cheap one. With no samples the loop is
  // skipped and the depth is 0.
  float depth_towards_sun(float height, std::uint32_t samples) const {
    const float reach = std::min(c().top - c().base, 2500.0f);
    const float n = float(samples * (samples + 1) / 2);
    float travelled = 0.0f, depth = 0.0f;
    for (std::uint32_t i = 0; i < samples; ++i) {
      const float step = reach * float(i + 1) / n;
      const float at = travelled + step * 0.5f;
      travelled += step;
      const float point = height + in.frame.sun_direction.y * at;
      if (point > c().top) break;
      depth += density(point, i >= 2) * step;
    }
    return depth * 0.05f * c().density;
  }

  // radiance, transmittance, distance
  struct Sample {
    // The defaults mean that no cloud was met: no light, nothing hidden, and a distance equal to
    // the 90 km limit of layer_span.
    glm::vec3 radiance{0.0f};
    float transmittance = 1.0f;
    float distance = 90000.0f;
  };

  // Packs samples near the camera: half of the samples cover the first 33% of the stretch.
  static float crowded(float s) { return s <= 0.0f ? 0.0f : std::pow(s, 1.6f); }

  // Walks the layer from front to back, adding the light of each step weighted by what the steps
  // before it still let through. The step counts and the jitter must be those given to
  // march_clouds in the shader, or the samples fall at other heights.
  Sample march(glm::vec3 direction, std::uint32_t steps, std::uint32_t light_samples, float jitter) const {
    Sample r;
    if (c().enabled < 0.5f) return r;
    const glm::vec3 camera = in.frame.camera_position, sun = in.frame.sun_direction;
    const glm::vec2 span = layer_span(camera.y, direction.y);
    if (span.y < span.x) return r;
    const float stretch = span.y - span.x;
    const float cos_angle = glm::dot(direction, sun);
    const float darken = 1.0f - 0.6f * c().rain;
    const Environment env{in};
    const float grey = std::clamp(0.8f * c().coverage, 0.0f, 0.8f);
    const glm::vec3 horizon_sky = env.sky_radiance(glm::normalize(glm::vec3(direction.x, 0.05f, direction.z)));
    const glm::vec3 zenith_sky = env.sky_radiance({0.0f, 1.0f, 0.0f});
    const glm::vec3 sky_low = mix(horizon_sky, glm::vec3(luminance(horizon_sky)), grey) * 0.6f;
    const glm::vec3 sky_high = mix(zenith_sky, glm::vec3(luminance(zenith_sky)), grey);
    float weighted = 0.0f, weight = 0.0f;
    for (std::uint32_t i = 0; i < steps; ++i) {
      const float s0 = (float(i) + jitter) / float(steps);
      const float t = span.x + stretch * crowded(s0);
      // The step runs from this jittered sample to the place of the next, capped at the end of the
      // stretch. The added metre keeps its length above 0.
      const float step = stretch * (crowded(std::min(s0 + 1.0f / float(steps), 1.0f)) - crowded(s0)) + 1.0f;
      const float height = height_along(camera.y, direction.y, t);
      if (density(height, true) <= 0.0f) continue;
      const float d = density(height, false);
      if (d <= 0.0f) continue;
      const float sigma = d * 0.05f * c().density;
      const float h = layer_fraction(height);
      const float to_sun = depth_towards_sun(height, light_samples);
      const float powder = 1.0f - std::exp(-120.0f * sigma);
      // The powder darkening counts fully when looking away from the sun and not at all when
      // looking into it.
      const float powder_weight = 0.5f - 0.5f * cos_angle;
      const float diffused = 1.0f / (1.0f + 0.11f * to_sun) / (4.0f * PI);
      const glm::vec3 sun_light = sun_at_height(height) * (sun_scattering(to_sun, cos_angle) + diffused) *
                                  mix(1.0f, powder, 0.6f * powder_weight);
      // One density halfway up to the top stands in for the whole column above the point.
      const float above = density(mix(height, c().top, 0.5f), true) * (c().top - height) * 0.05f * c().density * 0.5f;
      const glm::vec3 sky = mix(sky_low, sky_high, h) / (1.0f + 0.11f * above);
      const glm::vec3 ground =
          sun_at_height(0.0f) * std::max(sun.y, 0.0f) * 0.25f / PI * (1.0f - h) * (1.0f - 0.7f * c().coverage);
      const glm::vec3 source = (sun_light + sky + ground) * 0.98f * darken;
      // The step's share of the light is what it takes out of the remaining transmittance. The
      // same share weighs the distance, so r.distance ends up where most of the visible cloud is.
      const float through = std::exp(-sigma * step);
      const float absorbed = r.transmittance * (1.0f - through);
      r.radiance += source * absorbed;
      weighted += t * absorbed;
      weight += absorbed;
      r.transmittance *= through;
      // Below 1% the rest is taken as opaque: the walk ends and the transmittance becomes exactly
      // 0.
      if (r.transmittance < 0.01f) {
        r.transmittance = 0.0f;
        break;
      }
    }
    if (weight > 0.0f) r.distance = weighted / weight;
    return r;
  }

  // Puts a thin sheet at 9000 m beyond the marched layer, so its light is dimmed by the
  // transmittance of the sample passed in. That sample comes back unchanged when the ray is not
  // rising or the sheet has no cover there.
  Sample cirrus(glm::vec3 direction, Sample behind) const {
    if (c().cirrus <= 0.001f || direction.y <= 0.0f || c().enabled < 0.5f) return behind;
    const float t = shell_exit(in.frame.camera_position.y, direction.y, 9000.0f);
    const float streaks = weather().z, fibres = detail().x;
    const float cover = smoothstep(1.0f - c().cirrus, 1.0f - c().cirrus + 0.35f, streaks * (0.75f + 0.5f * fibres));
    const float alpha = 0.55f * cover * smoothstep(0.0f, 0.06f, direction.y);
    if (alpha <= 0.0f) return behind;
    const glm::vec3 light = sun_at_height(9000.0f) * hg(glm::dot(direction, in.frame.sun_direction), 0.6f) * 1.6f +
                            Environment{in}.sky_radiance({0.0f, 1.0f, 0.0f}) * 0.8f;
    Sample r = behind;
    r.radiance += behind.transmittance * light * alpha;
    r.transmittance *= 1.0f - alpha;
    // The distance moves to the sheet only if the main layer hides next to nothing.
    if (behind.transmittance > 0.99f) r.distance = t;
    return r;
  }

  // The whole chain for a ray: march, cirrus, then haze. With distance the cloud's light gives way
  // to clear sky, weighted by the cloud's opacity; at 28 km 37% of its own light is left. A sample
  // that met nothing stays exactly black and transparent, because both terms are 0.
  Sample along(glm::vec3 direction, std::uint32_t steps, std::uint32_t light_samples, float jitter) const {
    Sample s = cirrus(direction, march(direction, steps, light_samples, jitter));
    const glm::vec3 clear = Environment{in}.sky_radiance(direction);
    const float visible = std::exp(-s.distance / 28000.0f);
    s.radiance = s.radiance * visible + clear * (1.0f - s.transmittance) * (1.0f - visible);
    return s;
  }
};

// ---- Tests ----

// Distances and heights along rays against exact double-precision geometry.
TEST(CloudsMarchGpu, ShellExitAndHeightAlongFollowTheCurvedShell) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  struct Ray {
    float h, mu, shell, t;
  };
  // Steep, grazing and level rays from below a shell, two falling rays inside one, and a vertical
  // ray above the usual layers.
  const Ray rays[] = {{2.0f, 0.5f, 1500.0f, 3000.0f},    {2.0f, 0.01f, 1500.0f, 60000.0f},
                      {2.0f, 0.0f, 3500.0f, 100000.0f},  {2000.0f, -0.2f, 3500.0f, 5000.0f},
                      {2000.0f, -0.99f, 3500.0f, 1500.0f}, {9500.0f, 1.0f, 12000.0f, 10.0f}};
  std::string body;
  for (std::size_t i = 0; i < std::size(rays); ++i) {
    const Ray& r = rays[i];
    body += fmt::format("out[{}] = vec4f(shell_exit({}, {}, {}), height_along({}, {}, {}), 0.0, 0.0);\n", i,
                        wgsl(r.h), wgsl(r.mu), wgsl(r.shell), wgsl(r.h), wgsl(r.mu), wgsl(r.t));
  }
  const Noise noise;
  const NoiseGroup group = noise_group(context, noise);
  const auto got =
      testing::run_environment_probe(context, cloudy(), cloud_probe(body, std::size(rays)), group.group);
  ASSERT_EQ(got.size(), std::size(rays));
  for (std::size_t i = 0; i < std::size(rays); ++i) {
    const Ray& r = rays[i];
    // In double precision the plain textbook formulas are accurate enough at this radius, so they
    // can judge the rearranged float versions.
    const double radius = PLANET + r.h, outer = PLANET + r.shell, mu = r.mu;
    const double exit = -radius * mu + std::sqrt(radius * radius * (mu * mu - 1.0) + outer * outer);
    const double height = std::sqrt(radius * radius + double(r.t) * r.t + 2.0 * radius * r.t * mu) - PLANET;
    // One part in 100000 plus 5 cm, so that short distances are not held to less than float
    // rounding allows.
    EXPECT_NEAR(got[i].x, exit, 1e-5 * exit + 0.05) << i;
    EXPECT_NEAR(got[i].y, height, 1e-5 * std::fabs(height) + 0.05) << i;
    EXPECT_NEAR(got[i].x, Model::shell_exit(r.h, r.mu, r.shell), 1e-4f * got[i].x) << i;
  }
}

TEST(CloudsMarchGpu, LayerSpanProfileRankAndPhases) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const Noise noise;
  const NoiseGroup group = noise_group(context, noise);
  const EnvironmentData in = cloudy();
  const Model model{in, noise};

  struct Span {
    const char* name;
    float h, mu;
    bool misses;
  };
  // The checks on got[4] and got[5] below address the two level or rising rays inside the layer by
  // position, so new rows belong at the end.
  const Span spans[] = {
      {"below the base looking up", 2.0f, 0.6f, false},
      {"below the base, a little above the horizon", 2.0f, 0.05f, false},
      {"below the base, into the ground", 2.0f, -0.1f, true},
      {"level from the ground: the base beyond 90 km", 2.0f, 0.0f, true},
      {"inside the layer: from 0", 2000.0f, 0.3f, false},
      {"inside, level: 40 km at most", 2000.0f, 0.0f, false},
      {"inside, looking down", 2000.0f, -0.4f, false},
      {"above the top", 4000.0f, 0.2f, true},
  };
  struct Profile {
    float h, kind;
  };
  const Profile profiles[] = {{0.05f, 0.0f}, {0.3f, 0.0f}, {0.3f, 0.25f}, {0.6f, 0.5f},
                              {0.5f, 0.75f}, {0.9f, 1.0f}, {0.02f, 1.0f}, {1.0f, 1.0f}};
  // The last three entries are the edge cases, 1 and the values outside 0 to 1, and are checked
  // through i - 3 and i - 2 below.
  const float ranks[] = {0.0f, 0.37f, 0.5f, 0.999f, 1.0f, -0.2f, 1.3f};
  const float cosines[] = {-1.0f, -0.3f, 0.0f, 0.5f, 0.95f, 1.0f};

  std::string body;
  // Numbers the results across the four groups. The checks walk the same groups in the same order
  // with i.
  std::size_t n = 0;
  for (const Span& s : spans) body += fmt::format("out[{}] = vec4f(layer_span({}, {}), 0.0, 0.0);\n", n++, wgsl(s.h), wgsl(s.mu));
  for (const Profile& p : profiles) {
    body += fmt::format("out[{}] = vec4f(height_profile({}, {}));\n", n++, wgsl(p.h), wgsl(p.kind));
  }
  for (float r : ranks) body += fmt::format("out[{}] = vec4f(coverage_rank({}));\n", n++, wgsl(r));
  for (float c : cosines) {
    const std::string x = wgsl(c);
    body += fmt::format("out[{}] = vec4f(henyey_greenstein({}, 0.6), cloud_phase({}, 1.0), cloud_phase({}, 0.25), "
                        "sun_scattering(2.5, {}));\n",
                        n++, x, x, x, x);
  }
  const auto got = testing::run_environment_probe(context, in, cloud_probe(body, n), group.group);
  ASSERT_EQ(got.size(), n);

  std::size_t i = 0;
  for (const Span& s : spans) {
    SCOPED_TRACE(s.name);
    const glm::vec2 want = model.layer_span(s.h, s.mu);
    // Checks the model itself against the table, so an error made alike in C++ and shader still
    // fails.
    EXPECT_EQ(want.y < want.x, s.misses);
    EXPECT_EQ(got[i].y < got[i].x, s.misses);
    if (!s.misses) {
      EXPECT_NEAR(got[i].x, want.x, 1e-4f * want.x + 0.05f);
      EXPECT_NEAR(got[i].y, want.y, 1e-4f * want.y + 0.05f);
    }
    ++i;
  }
  EXPECT_EQ(got[4].x, 0.0f) << "a camera inside the layer marches from 0";
  EXPECT_FLOAT_EQ(got[5].y, 40000.0f) << "no ray marches more than 40 km";
  for (const Profile& p : profiles) {
    EXPECT_NEAR(got[i].x, Model::height_profile(p.h, p.kind), 1e-5f) << p.h << " " << p.kind;
    ++i;
  }
  for (float r : ranks) {
    EXPECT_NEAR(got[i].x, model.coverage_rank(r), 1e-6f) << r;
    ++i;
  }
  EXPECT_EQ(got[i - 3].x, 1.0f) << "a weather value of exactly 1 ranks as cdf[255]";
  EXPECT_EQ(got[i - 2].x, noise.cdf[0]);
  for (float c : cosines) {
    testing::expect_near(got[i], glm::vec4(Model::hg(c, 0.6f), Model::cloud_phase(c, 1.0f), Model::cloud_phase(c, 0.25f),
                                           Model::sun_scattering(2.5f, c)),
                         1e-4f, 1e-7f, fmt::format("cos {}", c));
    ++i;
  }
  // Henyey-Greenstein integrates to 1 over the sphere.
  double integral = 0.0;
  // Midpoint rule over the cosine from -1 to 1 in 20000 cells of 0.0001, times 2 * PI for the turn
  // around the axis.
  for (int k = 0; k < 20000; ++k) {
    const float c = -1.0f + (float(k) + 0.5f) / 10000.0f;
    integral += 2.0 * PI * Model::hg(c, 0.6f) / 10000.0;
  }
  EXPECT_NEAR(integral, 1.0, 1e-3);
}

TEST(CloudsMarchGpu, DensityWithItsAnvilAndItsEdgeCases) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const Noise noise;
  const NoiseGroup group = noise_group(context, noise);
  struct Case {
    const char* name;
    float coverage, cloud_type, base, top, height;
    bool cheap;
  };
  // The last two rows differ only in the layer's thickness. At 0.96 of the height the cumulus
  // curve is down to 0.03, too little to pass the threshold, while the anvil holds the deep
  // layer's profile at about 0.9.
  const Case cases[] = {
      {"mid-layer, full", 0.55f, 0.8f, 1500.0f, 3500.0f, 2200.0f, false},
      {"mid-layer, cheap", 0.55f, 0.8f, 1500.0f, 3500.0f, 2200.0f, true},
      {"near the base", 0.55f, 0.8f, 1500.0f, 3500.0f, 1560.0f, false},
      {"stratus low down", 0.7f, 0.0f, 800.0f, 1300.0f, 900.0f, false},
      {"coverage 0.001: none", 0.001f, 0.8f, 1500.0f, 3500.0f, 2200.0f, false},
      {"below the layer", 0.55f, 0.8f, 1500.0f, 3500.0f, 1400.0f, false},
      {"at the top", 0.55f, 0.8f, 1500.0f, 3500.0f, 3500.0f, true},
      {"a deep storm's top widens into an anvil", 0.55f, 1.0f, 1000.0f, 7500.0f, 1000.0f + 0.96f * 6500.0f, true},
      {"a shallow layer's top does not", 0.55f, 1.0f, 1000.0f, 3000.0f, 1000.0f + 0.96f * 2000.0f, true},
  };
  std::string body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The shader computes all heights in each run, but the layer comes from the uniform of that
    // run, so only result i is compared in run i.
    body += fmt::format("out[{}] = vec4f(cloud_density(vec2f(340.0, -75.0), {}, {}));\n", i, wgsl(cases[i].height),
                        cases[i].cheap ? "true" : "false");
  }
  // The pipeline is built once and run again with other inputs.
  const testing::EnvironmentProbe probe(context, cloud_probe(body, std::size(cases)), group.group.layout);
  std::vector<float> got_values;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EnvironmentData in = cloudy();
    in.clouds.coverage = c.coverage;
    in.clouds.cloud_type = c.cloud_type;
    in.clouds.base = c.base;
    in.clouds.top = c.top;
    const auto got = probe.run(in, group.group.group);
    ASSERT_EQ(got.size(), std::size(cases));
    const float want = Model{in, noise}.density(c.height, c.cheap);
    EXPECT_NEAR(got[i].x, want, 2e-4f);
    got_values.push_back(got[i].x);
  }
  // By position: 0 is cloud in the middle of the layer, 4 the coverage at its cut-off, 5 below the
  // base, 6 exactly at the top, 7 the anvil and 8 the same height in a shallow layer.
  EXPECT_GT(got_values[0], 0.0f);
  EXPECT_EQ(got_values[4], 0.0f);
  EXPECT_EQ(got_values[5], 0.0f);
  EXPECT_EQ(got_values[6], 0.0f);
  EXPECT_GT(got_values[7], 0.0f);
  EXPECT_EQ(got_values[8], 0.0f);
}

TEST(CloudsMarchGpu, MarchCirrusAndHazeMatchTheirEvaluation) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const Noise noise;
  const NoiseGroup group = noise_group(context, noise);
  struct Case {
    const char* name;
    glm::vec3 camera, direction;
    bool cloud;  // the main layer is met
  };
  const Case cases[] = {
      {"up through the layer", {120.0f, 2.0f, -40.0f}, glm::normalize(glm::vec3(0.2f, 0.8f, 0.3f)), true},
      {"low towards the horizon", {120.0f, 2.0f, -40.0f}, glm::normalize(glm::vec3(0.9f, 0.12f, -0.2f)), true},
      {"below the horizon from beneath: the ground", {120.0f, 2.0f, -40.0f},
       glm::normalize(glm::vec3(0.7f, -0.1f, 0.2f)), false},
      {"from inside the layer", {0.0f, 2500.0f, 0.0f}, glm::normalize(glm::vec3(-0.5f, 0.3f, 0.4f)), true},
      {"from above the top: no main layer", {0.0f, 5000.0f, 0.0f}, glm::normalize(glm::vec3(0.1f, 0.7f, 0.2f)), false},
  };
  // One loop over the directions keeps the probe's shader small.
  std::string directions;
  for (const Case& c : cases) directions += (directions.empty() ? "" : ", ") + wgsl(c.direction);
  // Doubled braces become single ones in the shader. Each direction fills three elements of out:
  // the marched sample, the finished sample, and the two distances.
  const std::string body = fmt::format(
      "let directions = array<vec3f, {}>({});\n"
      "for (var i = 0u; i < {}u; i++) {{\n"
      "  let d = directions[i];\n"
      "  let m = march_clouds(d, 24u, 4u, 0.37);\n"
      "  let a = with_aerial_perspective(cirrus_layer(d, m), d);\n"
      "  out[3u * i] = vec4f(m.radiance, m.transmittance);\n"
      "  out[3u * i + 1u] = vec4f(a.radiance, a.transmittance);\n"
      "  out[3u * i + 2u] = vec4f(m.distance, a.distance, 0.0, 0.0);\n"
      "}}\n",
      std::size(cases), directions, std::size(cases));
  const testing::EnvironmentProbe probe(context, cloud_probe(body, 3 * std::size(cases)), group.group.layout);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The camera is part of the uniform, so each case needs its own run and reads only its own
    // three elements.
    EnvironmentData in = cloudy();
    in.frame.camera_position = c.camera;
    const Model model{in, noise};
    const auto got = probe.run(in, group.group.group);
    ASSERT_EQ(got.size(), 3 * std::size(cases));
    const Model::Sample m = model.march(c.direction, 24, 4, 0.37f);
    const Model::Sample a = model.along(c.direction, 24, 4, 0.37f);
    testing::expect_near(got[3 * i], glm::vec4(m.radiance, m.transmittance), 2e-3f, 1e-5f, "march");
    testing::expect_near(got[3 * i + 1], glm::vec4(a.radiance, a.transmittance), 2e-3f, 1e-5f, "along");
    EXPECT_NEAR(got[3 * i + 2].x, m.distance, 1e-3f * m.distance);
    EXPECT_NEAR(got[3 * i + 2].y, a.distance, 1e-3f * a.distance);
    if (c.cloud) {
      EXPECT_LT(got[3 * i].w, 1.0f);
      EXPECT_GT(got[3 * i].x, 0.0f);
    } else {
      // An exact comparison: a ray that misses must return the untouched defaults, not merely
      // something small.
      EXPECT_EQ(got[3 * i], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) << "nothing marched";
    }
  }

  // Switched off: nothing at all, neither layer nor cirrus nor haze.
  EnvironmentData off = cloudy();
  // The flag is a float that counts as off below 0.5. The checks below use the first direction,
  // which does meet the layer when clouds are on.
  off.clouds.enabled = 0.0f;
  const auto got = probe.run(off, group.group.group);
  EXPECT_EQ(got[1], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(got[2].x, 90000.0f);
}

}  // namespace
}  // namespace tarnwick::render
