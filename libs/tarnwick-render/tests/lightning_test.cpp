// Lightning: when and where it strikes, its strokes, channel and branches,
// how bright it is and what light reaches the camera, a strike asked for
// while a bolt is alive, and the bolt drawn from the host's segments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "gpu_objects.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/lightning/lists.h"
#include "tarnwick/render/lightning/mod.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

clouds::WeatherPreset thundery(float strikes_a_minute, float base = 800.0f) {
  clouds::WeatherPreset w;
  w.thunder = strikes_a_minute;
  w.base = base;
  return w;
}

const glm::vec3 CAMERA{10.0f, 2.0f, -5.0f};
const glm::vec3 FORWARD = glm::normalize(glm::vec3(0.6f, 0.0f, -0.8f));

// What a run of updates left: the frame of each strike and its bolt.
struct Strike {
  int frame;
  lightning::Bolt bolt;
};

std::vector<Strike> run(lightning::LightningState& state, const clouds::WeatherPreset& weather, int frames, float dt) {
  std::vector<Strike> strikes;
  for (int frame = 0; frame < frames; ++frame) {
    lightning::update(state, weather, CAMERA, FORWARD, dt);
    if (state.bolt && state.bolt->age == 0.0f) strikes.push_back({frame, *state.bolt});
  }
  return strikes;
}

bool same_bolt(const lightning::Bolt& a, const lightning::Bolt& b) {
  if (a.flashes.size() != b.flashes.size() || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.flashes.size(); ++i)
    if (a.flashes[i].time != b.flashes[i].time || a.flashes[i].strength != b.flashes[i].strength) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i)
    if (a.segments[i].upper != b.segments[i].upper || a.segments[i].lower != b.segments[i].lower) return false;
  return a.position == b.position && a.distance == b.distance && a.in_cloud == b.in_cloud;
}

TEST(Lightning, TheSameWeatherAndFrameTimesGiveTheSameStorm) {
  lightning::LightningState first, second;
  const auto a = run(first, thundery(40.0f), 3000, 1.0f / 60.0f);
  const auto b = run(second, thundery(40.0f), 3000, 1.0f / 60.0f);
  ASSERT_GT(a.size(), 3u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].frame, b[i].frame);
    EXPECT_TRUE(same_bolt(a[i].bolt, b[i].bolt)) << "strike " << i;
  }
  EXPECT_EQ(first.random, second.random);
  // Other frame times, another storm.
  lightning::LightningState other;
  const auto c = run(other, thundery(40.0f), 3000, 1.0f / 50.0f);
  EXPECT_NE(other.random, first.random);
  // No thunder: never, and the generator is not touched.
  lightning::LightningState calm;
  EXPECT_THAT(run(calm, thundery(0.0f), 1000, 0.1f), IsEmpty());
  EXPECT_EQ(calm.random, lightning::SEED);
}

// At 3 strikes a minute and 60 frames a second each frame without a bolt
// strikes with 1 - exp(-1/1200); about a third go to the ground.
TEST(Lightning, RandomStrikesComeAtTheWeathersRateAndMostStayInTheCloud) {
  lightning::LightningState state;
  int frames_free = 0, strikes = 0, ground = 0;
  for (int frame = 0; frame < 400000; ++frame) {
    const bool free = !state.bolt || state.bolt->age + 1.0f / 60.0f >= lightning::BOLT_LIFE;
    lightning::update(state, thundery(3.0f), CAMERA, FORWARD, 1.0f / 60.0f);
    frames_free += free;
    if (state.bolt && state.bolt->age == 0.0f) {
      ++strikes;
      ground += !state.bolt->in_cloud;
      const lightning::Bolt& b = *state.bolt;
      // Near strikes more likely, none nearer than 600 m or beyond 9 km.
      EXPECT_GE(b.distance, 600.0f);
      EXPECT_LE(b.distance, 9000.0f);
      EXPECT_NEAR(glm::length(glm::vec2(b.position.x - CAMERA.x, b.position.z - CAMERA.z)), b.distance, 0.01f);
    }
  }
  const double expected = frames_free * (1.0 - std::exp(-1.0 / 1200.0));
  EXPECT_NEAR(strikes, expected, 0.15 * expected);
  EXPECT_NEAR(static_cast<double>(ground) / strikes, 0.35, 0.12);
}

TEST(Lightning, AStrikeAskedForWaitsForTheLiveBoltAndStrikesInTheFirstFrameAfterIt) {
  lightning::LightningState state;
  state.forced = true;
  lightning::update(state, thundery(0.0f), CAMERA, FORWARD, 0.1f);
  ASSERT_TRUE(state.bolt.has_value());
  EXPECT_FALSE(state.forced);
  const lightning::Bolt first = *state.bolt;
  state.forced = true;
  int struck_at = -1;
  for (int frame = 1; frame <= 20 && struck_at < 0; ++frame) {
    lightning::update(state, thundery(0.0f), CAMERA, FORWARD, 0.1f);
    if (!same_bolt(*state.bolt, first)) struck_at = frame;
  }
  // The first bolt is 1.5 s old, and gone, in frame 15: the new one strikes then.
  EXPECT_EQ(struck_at, 15);
  EXPECT_FALSE(state.forced);
  EXPECT_EQ(state.bolt->age, 0.0f);

  // A forced strike is a ground strike in view, 1.5 to 4 km away.
  for (const lightning::Bolt* b : std::vector<const lightning::Bolt*>{&first, &*state.bolt}) {
    EXPECT_FALSE(b->in_cloud);
    EXPECT_FALSE(b->segments.empty());
    EXPECT_GE(b->distance, 1500.0f);
    EXPECT_LT(b->distance, 4000.0f);
    const glm::vec2 towards = glm::normalize(glm::vec2(b->position.x - CAMERA.x, b->position.z - CAMERA.z));
    EXPECT_LE(std::acos(glm::dot(towards, glm::vec2(FORWARD.x, FORWARD.z))), 0.5f + 1e-4f);
  }
}

TEST(Lightning, AGroundStrikeHasStrokesAChannelToBelowTheCameraAndBranches) {
  struct Case {
    const char* what;
    float base, camera_y;
  };
  const Case cases[] = {
      {"a storm's base", 800.0f, 2.0f},
      {"a low base starts at 300 m", 120.0f, 2.0f},
      {"a camera above the base", 800.0f, 2000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lightning::LightningState state;
    state.forced = true;
    const glm::vec3 camera(CAMERA.x, c.camera_y, CAMERA.z);
    lightning::update(state, thundery(0.0f, c.base), camera, FORWARD, 0.0f);
    ASSERT_TRUE(state.bolt);
    const lightning::Bolt& b = *state.bolt;
    const float top = std::max(c.base, 300.0f);
    const float bottom = c.camera_y - 30.0f;
    const float step = std::max(top - bottom, 100.0f) / 48.0f;
    EXPECT_GE(b.position.y, top + 100.0f);
    EXPECT_LT(b.position.y, top + 900.0f);
    // 1 to 5 strokes, the first at full strength, 30 to 90 ms apart.
    ASSERT_GE(b.flashes.size(), 1u);
    ASSERT_LE(b.flashes.size(), 5u);
    EXPECT_EQ(b.flashes[0].time, 0.0f);
    EXPECT_EQ(b.flashes[0].strength, 1.0f);
    for (std::size_t i = 1; i < b.flashes.size(); ++i) {
      EXPECT_GE(b.flashes[i].strength, 0.4f);
      EXPECT_LT(b.flashes[i].strength, 0.9f);
      EXPECT_GE(b.flashes[i].time - b.flashes[i - 1].time, 0.03f - 1e-6f);
      EXPECT_LT(b.flashes[i].time - b.flashes[i - 1].time, 0.09f + 1e-6f);
    }
    // The main channel: 48 joined steps from the cloud to below the camera.
    ASSERT_LE(b.segments.size(), lightning::MAX_SEGMENTS);
    std::vector<lightning::BoltSegment> main;
    for (const auto& s : b.segments)
      if (s.width == 3.0f) main.push_back(s);
    ASSERT_EQ(main.size(), 48u);
    EXPECT_EQ(main.front().upper, glm::vec3(b.position.x, top, b.position.z));
    EXPECT_EQ(main.back().lower.y, bottom);
    for (std::size_t i = 0; i < main.size(); ++i) {
      EXPECT_EQ(main[i].brightness, 1.0f);
      if (i > 0) {
        EXPECT_EQ(main[i].upper, main[i - 1].lower);
      }
      if (i + 1 < main.size()) {
        const float drop = main[i].upper.y - main[i].lower.y;
        EXPECT_GE(drop, 0.7f * step - 1e-3f);
        EXPECT_LE(drop, 1.3f * step + 1e-3f);
      }
    }
    // Branches: thinner, fading along, never below a step over the bottom.
    for (const auto& s : b.segments) {
      if (s.width == 3.0f) continue;
      EXPECT_EQ(s.width, 1.5f);
      EXPECT_GT(s.brightness, 0.0f);
      EXPECT_LE(s.brightness, 0.45f);
      EXPECT_GE(s.lower.y, bottom + step - 1e-3f);
      EXPECT_LT(s.lower.y, s.upper.y);
    }
  }
}

// Over many strikes: branches appear, and a bolt never keeps more than 384
// segments; flashes inside the cloud have none and flicker 1 to 3 times.
TEST(Lightning, BoltsKeepAtMost384SegmentsAndCloudFlashesHaveNone) {
  lightning::LightningState state;
  std::size_t most = 0, branched = 0, in_cloud = 0;
  for (const Strike& s : run(state, thundery(600.0f), 20000, 0.1f)) {
    const lightning::Bolt& b = s.bolt;
    most = std::max(most, b.segments.size());
    if (b.in_cloud) {
      ++in_cloud;
      EXPECT_THAT(b.segments, IsEmpty());
      EXPECT_GE(b.flashes.size(), 1u);
      EXPECT_LE(b.flashes.size(), 3u);
      for (const lightning::Stroke& f : b.flashes) EXPECT_GE(f.strength, 0.5f);
    } else {
      branched += b.segments.size() > 48;
    }
  }
  EXPECT_LE(most, 384u);
  EXPECT_GT(most, 48u);
  EXPECT_GT(branched, 10u);
  EXPECT_GT(in_cloud, 10u);
}

TEST(Lightning, BrightnessRisesInFourMillisecondsFallsInFortyFiveAndTheLastStrokeGlows) {
  lightning::Bolt bolt;
  bolt.flashes = {{0.0f, 1.0f}, {0.1f, 0.5f}};
  struct Case {
    float age, brightness;
  };
  const Case cases[] = {
      {0.0f, 0.0f},
      {0.002f, 0.5f * std::exp(-0.002f / 0.045f)},
      {0.004f, std::exp(-0.004f / 0.045f)},
      {0.05f, std::exp(-0.05f / 0.045f)},
      // The second, last stroke, with its afterglow.
      {0.104f, std::max(std::exp(-0.104f / 0.045f), 0.5f * (std::exp(-0.004f / 0.045f) + 0.18f * std::exp(-0.016f)))},
      {1.0f, 0.5f * (std::exp(-0.9f / 0.045f) + 0.18f * std::exp(-3.6f))},
  };
  for (const Case& c : cases) {
    bolt.age = c.age;
    EXPECT_NEAR(lightning::brightness(bolt), c.brightness, 1e-6f) << c.age;
  }
}

TEST(Lightning, TheFlashLightsTheCameraFromTheBoltUpToItsCap) {
  lightning::LightningState state;
  EXPECT_FALSE(lightning::flash(state, CAMERA).has_value());
  lightning::Bolt bolt;
  bolt.flashes = {{0.0f, 1.0f}};
  bolt.age = 0.004f;
  const float b = lightning::brightness(bolt);
  struct Case {
    const char* what;
    bool in_cloud;
    float distance, strength, illuminance;
  };
  const Case cases[] = {
      {"a near flash in the cloud", true, 300.0f, 1.0f, 2000.0f / 600.0f * 2000.0f / 600.0f * 250.0f * b},
      {"a ground strike 600 m away", false, 600.0f, 1.0f, 6666.667f * b},
      {"a ground strike 4 km away", false, 4000.0f, 1.0f, 0.25f * 600.0f * b},
      {"never past 8000", false, 500.0f, 2.0f, 8000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bolt.in_cloud = c.in_cloud;
    bolt.distance = c.distance;
    bolt.flashes[0].strength = c.strength;
    bolt.position = CAMERA + glm::vec3(c.distance, 900.0f, 0.0f);
    state.bolt = bolt;
    const auto f = lightning::flash(state, CAMERA);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->illuminance, c.illuminance, 1e-3f * c.illuminance);
    EXPECT_NEAR(glm::length(f->direction - glm::normalize(glm::vec3(c.distance, 900.0f, 0.0f))), 0.0f, 1e-6f);
  }
  // The light at the camera itself: straight up.
  bolt.position = CAMERA;
  state.bolt = bolt;
  EXPECT_EQ(lightning::flash(state, CAMERA)->direction, glm::vec3(0.0f, 1.0f, 0.0f));
  // Before the first stroke rises: dark.
  bolt.age = 0.0f;
  state.bolt = bolt;
  EXPECT_FALSE(lightning::flash(state, CAMERA).has_value());
}

// The bolt's segments reach the GPU as the host packs them, and the ribbons
// add light to the scene where nothing stands in front.
TEST(LightningOnGpu, TheBoltSegmentsHoldTheHostsRecordsAndTheRibbonsLightTheScene) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  lightning::BoltPipelines pipelines = lightning::build(context, WGPUTextureFormat_RGBA16Float);
  lightning::LightningState state;
  state.forced = true;
  lightning::update(state, thundery(0.0f), CAMERA, FORWARD, 0.0f);
  lightning::update(state, thundery(0.0f), CAMERA, FORWARD, 0.01f);
  ASSERT_TRUE(state.bolt.has_value());

  Camera camera;
  camera.position = CAMERA;
  camera.yaw = std::atan2(-FORWARD.x, -FORWARD.z);
  camera.pitch = 0.3f;
  camera.fov_y = 1.6f;
  const frame::CameraMatrices matrices = frame::camera_matrices(camera, 64, 64, 0);
  frame::UniformInputs inputs;
  const FrameUniform uniform = frame::fill_uniform(camera, 64, 64, matrices, std::nullopt, sky::SkyLighting{}, inputs);
  const webgpu::Buffer frame_buffer = objects::uniform_of(context, "frame", uniform);
  const auto lit = [&](float scene_depth) {
    const gpu::TextureTarget colour =
        gpu::storage_texture(context, "hdr", 64, 64, WGPUTextureFormat_RGBA16Float, WGPUTextureUsage_RenderAttachment);
    const gpu::TextureTarget depth =
        objects::filled_target(context, "depth", 64, 64, WGPUTextureFormat_R32Float, scene_depth);
    const auto commands = testing::encoder(context);
    lightning::encode(pipelines, context, commands, frame_buffer, state, colour.view, depth.view);
    testing::submit(context, commands);
    int pixels = 0;
    for (const glm::vec4& t : testing::read_texels(context, colour.view.get(), testing::TexelKind::Float2D, {64, 64, 1})) {
      pixels += t.x > 0.0f;
      EXPECT_EQ(t.w, 0.0f);
      EXPECT_GE(t.z, t.x);  // a blue-white channel
    }
    return pixels;
  };
  EXPECT_GT(lit(0.0f), 20);   // only sky behind: the bolt shows
  EXPECT_EQ(lit(1.0f), 0);    // the scene right in front hides it

  const auto words = testing::read_storage_words(context, pipelines.segments.get(), 0, lightning::MAX_SEGMENTS * 8);
  const std::vector<lightning::Segment> want = lightning::segment_records(state.bolt->segments, lightning::MAX_SEGMENTS);
  ASSERT_EQ(pipelines.uploaded_count, want.size());
  ASSERT_GE(words.size(), want.size() * 8);
  for (std::size_t i = 0; i < want.size(); ++i) {
    lightning::Segment got;
    std::memcpy(static_cast<void*>(&got), words.data() + i * 8, sizeof got);
    EXPECT_EQ(got, want[i]) << "segment " << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
