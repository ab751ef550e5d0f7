// The play screen over a real renderer: play start makes the actors'
// instances movable and reports every reason it can't start, the play frame
// hands the game the viewer point and the wetness and takes its camera, the
// title screen's turn leaves the real input alone, the game's poses reach
// the skinning, and a golden picture of the tiny sample scene in play from
// the chase camera.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "capture.h"
#include "frame_step.h"
#include "play.h"
#include "started_gpu.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/testing/fixture_scene.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::gameplay::play {
namespace {

namespace sample = render::testing::sample;
using game::input::InputDevice;
using testing_support::STEP;

struct Scene {
  asset::SceneFile file = render::testing::sample_scene(render::testing::SampleSize::Tiny);

  game::animation::SceneSkins skins() const {
    return {file.index.skeletons, file.index.clips, file.index.skins, file.index.instance_skins};
  }
  Expected<PlayState, std::vector<std::string>> start(render::Renderer& renderer) const {
    return play_start(renderer, file.index.gameplay_files, &*file.collision_shapes, skins());
  }
};

render::Camera start_camera() {
  render::Camera camera;
  camera.position = {0.0f, 3.0f, 9.0f};
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  return camera;
}

TEST(PlayStart, TheActorsInstancesBecomeMovableWhereTheyStand) {
  REQUIRE_STARTED_GPU(context);
  const Scene scene;
  render::Renderer renderer = render::Renderer::create(context, scene.file, WGPUTextureFormat_RGBA8Unorm, {});
  render::motion::Motion& motion = renderer.gpu_scene().motion;
  ASSERT_TRUE(motion.movable().empty());
  auto state = scene.start(renderer);
  ASSERT_TRUE(state) << state.error().front();
  // The truck's five pieces, the driver and the gate's two posts.
  EXPECT_EQ(motion.movable().size(), 8u);
  for (std::uint32_t i = sample::TRUCK_FIRST_INSTANCE; i < sample::GATE_FIRST_INSTANCE + 2; ++i)
    EXPECT_EQ(*motion.transform(i), scene.file.index.instances[i].transform) << i;
  EXPECT_EQ(state->detector_place, DetectorPlace::in_hand);
  EXPECT_FALSE(state->sound);
}

TEST(PlayStart, EveryReasonPlayCantStartIsGiven) {
  REQUIRE_STARTED_GPU(context);
  Scene scene;
  render::Renderer renderer = render::Renderer::create(context, scene.file, WGPUTextureFormat_RGBA8Unorm, {});
  struct Case {
    std::string name;
    std::vector<asset::GameplayFile> gameplay;
    std::vector<std::string> reasons;
  };
  std::vector<asset::GameplayFile> no_driver = scene.file.index.gameplay_files;
  std::erase_if(no_driver, [](const auto& f) { return f.name == "driver.actor"; });
  std::vector<asset::GameplayFile> with_graph = scene.file.index.gameplay_files;
  for (auto& f : with_graph)
    if (f.name == "driver.actor") f.text += "animation walker.graph\n";
  const std::vector<Case> cases = {
      {"no gameplay file", {}, {"the scene's gameplay has no scene.game"}},
      {"a missing actor", no_driver, {"scene.game: actor 2 (driver.actor): missing from the scene's gameplay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = play_start(renderer, c.gameplay, nullptr, scene.skins());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), c.reasons);
  }
  // An animation that can't be bound stops play too.
  auto state = play_start(renderer, with_graph, nullptr, scene.skins());
  ASSERT_FALSE(state);
  EXPECT_FALSE(state.error().empty());
}

TEST(PlayFrame, TheGameGetsTheViewerAndTheWetnessAndGivesItsCamera) {
  REQUIRE_STARTED_GPU(context);
  const Scene scene;
  render::Renderer renderer = render::Renderer::create(context, scene.file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = scene.start(renderer);
  ASSERT_TRUE(state);
  render::Camera camera = start_camera();

  struct Case {
    float wetness;
    float drive_input;
  };
  const Case cases[] = {{0.4f, 0.4f}, {2.0f, 1.0f}, {-1.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const Case& c : cases) {
    renderer.rain_state().wetness = c.wetness;
    const glm::vec3 before = camera.position;
    const std::vector<LogEntry> messages = play_frame(*state, renderer, camera, STEP);
    EXPECT_EQ(*state->game.drive_input, c.drive_input) << c.wetness;
    EXPECT_EQ(state->game.viewer_point, before);
    EXPECT_TRUE(messages.empty());
  }
  // The chase camera behind the truck (5.2 m back, 1.5 m up) looks along
  // its heading (-z).
  const glm::vec3 truck = state->game.transform_of(state->game.played->entity)->first;
  EXPECT_NEAR(camera.position.x, truck.x, 0.5f);
  EXPECT_GT(camera.position.z, truck.z + 3.0f);
  EXPECT_NEAR(camera.yaw, 0.0f, 0.1f);
  EXPECT_TRUE(state->game.log_queue.empty());
}

TEST(PlayFrame, TheTitleScreensTurnLeavesTheRealInputAlone) {
  REQUIRE_STARTED_GPU(context);
  const Scene scene;
  render::Renderer renderer = render::Renderer::create(context, scene.file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = scene.start(renderer);
  ASSERT_TRUE(state);
  render::Camera camera = start_camera();
  state->input.set_control(InputDevice::Key, "KeyW", 1.0f);
  state->input.add_mouse_motion(3.0f, 4.0f);
  for (int i = 0; i < 30; ++i) play_frame_with_mouse(*state, renderer, camera, STEP, 26.0f * STEP);
  // The mouse swung the chase camera round the truck; the truck heard no
  // throttle.
  EXPECT_GT(std::fabs(state->game.camera_rig.orbit_yaw), 0.01f);
  EXPECT_LT(std::fabs(state->game.world.get<physics::car::Car>(state->game.played->entity)->vehicle.readout.speed),
            0.5f);
  EXPECT_EQ(state->input.value(InputDevice::Key, "KeyW"), 1.0f);
  EXPECT_EQ(state->input.value(InputDevice::Mouse, "x"), 3.0f);
  EXPECT_EQ(state->input.value(InputDevice::Mouse, "y"), 4.0f);
  EXPECT_TRUE(state->input.is_pressed(InputDevice::Key, "KeyW"));
}

// A clip of one frame that holds each joint of a skeleton at the given
// translations, unturned.
asset::Clip holding_clip(const std::string& name, const std::vector<glm::vec3>& translations) {
  asset::Clip c;
  c.name = name;
  c.frames = 1;
  c.loops = 1;
  for (const glm::vec3& t : translations) {
    asset::ClipTrack track;
    track.first_rotation_key = static_cast<std::uint32_t>(c.rotation_keys.size());
    track.rotation_key_count = 1;
    // Smallest three, all at the middle: the identity with w put back.
    c.rotation_keys.push_back({static_cast<std::uint16_t>(8191 | (3 << 14)), 32767, 32767});
    track.first_translation_key = static_cast<std::uint32_t>(c.translation_keys.size());
    track.translation_key_count = 1;
    track.translation_min = {t.x, t.y, t.z};
    track.translation_max = {t.x, t.y, t.z};
    c.translation_keys.push_back({0, 0, 0});
    c.tracks.push_back(track);
  }
  return c;
}

TEST(PlayFrame, TheGamesPosesReachTheSkinning) {
  REQUIRE_STARTED_GPU(context);
  namespace fixture = render::testing::fixture;
  asset::SceneFile file = render::testing::fixture_scene();
  // The fixture's bar as an actor whose graph holds it at its rest pose.
  file.index.clips = {holding_clip("bar.graph:hold", {glm::vec3(0.0f), glm::vec3(0.0f, fixture::BAR_JOINT, 0.0f)})};
  const std::vector<asset::GameplayFile> gameplay = {
      {"scene.game", "actor bar.actor 0.4 0 -0.5 0 instances=3+1\n"},
      {"bar.actor", "name bar\nanimation bar.graph\n"},
      {"bar.graph", "clip hold hold\nstate h clip hold\nstart h\n"},
  };
  render::Renderer renderer = render::Renderer::create(context, file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = play_start(renderer, gameplay, nullptr,
                          {file.index.skeletons, file.index.clips, file.index.skins, file.index.instance_skins});
  ASSERT_TRUE(state) << state.error().front();
  const render::skin::Skin& skin = renderer.gpu_scene().skin;
  ASSERT_EQ(skin.slots().size(), 1u);
  EXPECT_FALSE(skin.slots()[0].posed);

  constexpr std::uint32_t SIZE = 64;
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {SIZE, SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  render::Camera camera;
  camera.position = {fixture::EYE[0], fixture::EYE[1], fixture::EYE[2]};
  camera.pitch = fixture::PITCH;
  play_frame(*state, renderer, camera, STEP);
  EXPECT_TRUE(state->game.draw_poses.empty());
  renderer.render_frame(context, camera, options::default_sky(), view, SIZE, SIZE, STEP);
  ASSERT_TRUE(headless::wait_for_gpu(context));

  // Posed at rest, each bone's skinning matrix is the identity (within the
  // rotation keys' quantisation).
  ASSERT_TRUE(skin.slots()[0].posed);
  const std::uint32_t first = skin.slots()[0].first_texel;
  for (std::uint32_t b = 0; b < fixture::BAR_BONES; ++b)
    for (std::uint32_t row = 0; row < 3; ++row)
      for (std::uint32_t col = 0; col < 4; ++col)
        EXPECT_NEAR(skin.bones()[first + 3 * b + row][col], row == col ? 1.0f : 0.0f, 1e-3f)
            << "bone " << b << " row " << row << " column " << col;
}

TEST(Golden, TinySampleSceneInPlayFromTheChaseCamera) {
  REQUIRE_STARTED_GPU(context);
  const Scene scene;
  render::Renderer renderer = render::Renderer::create(context, scene.file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = scene.start(renderer);
  ASSERT_TRUE(state);
  constexpr std::uint32_t SIZE = 64;
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("play golden");
  desc.size = {SIZE, SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));

  // The truck settles on its wheels at the start; the last frames are
  // drawn, so that the picture's history is of the same view.
  render::Camera camera = start_camera();
  const render::sky::SkyLighting sky = options::default_sky();
  for (int i = 0; i < 60; ++i) {
    play_frame(*state, renderer, camera, STEP);
    if (i >= 56) {
      renderer.render_frame(context, camera, sky, view, SIZE, SIZE, STEP);
      ASSERT_TRUE(headless::wait_for_gpu(context));
    }
  }
  auto pixels = headless::read_capture(context, target, SIZE, SIZE);
  ASSERT_TRUE(pixels) << pixels.error();
  const render::testing::Picture picture{SIZE, SIZE, std::move(*pixels)};
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_SOURCE_DIR) / "libs/tarnwick-render/tests/data/golden";
  EXPECT_TRUE(render::testing::matches_golden(picture, goldens / "sample-play.png", {}));
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::play
