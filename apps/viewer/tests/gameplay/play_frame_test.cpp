// The play screen's frame without a GPU: the tiny sample's game played on a
// recording renderer (its instance table, its particle effects, its lamp
// and its queued page and material writes), and the frame's steps fed
// hand-filled readouts: the detector's pose, the lamps, the spray, plants
// pushed over, the cues, the trace line, placed items and display slots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "child.h"
#include "frame_step.h"
#include "logged.h"
#include "nugget.h"
#include "play.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::viewer::gameplay::play {
namespace {

namespace sample = render::testing::sample;
using render::particles::EffectHandle;
using Surface = vehicle::GroundSurface;
using ::testing::ElementsAre;
using testing_support::logged_by;
using testing_support::STEP;

// place_instance has to run first: the previous rows are copied from the rows it fills, so the
// record starts without any movement between two frames.
render::vg::Instance placed(const std::array<float, 16>& m) {
  render::vg::Instance i;
  render::scene::place_instance(i, m);
  i.prev_world_0 = i.world_0;
  i.prev_world_1 = i.world_1;
  i.prev_world_2 = i.world_2;
  i.glow = 1.0f;
  i.bones = render::vg::NO_BONES;
  return i;
}

// An instance table over these transforms, one handle each, unit spheres.
render::motion::Motion table_of(const std::vector<std::array<float, 16>>& transforms) {
  // The handles follow the order of the transforms, which lets the tests use an instance's place
  // in the list as its handle.
  std::vector<render::vg::Instance> instances;
  std::vector<render::scene::InstanceHandle> handles;
  std::vector<render::scene::Sphere> spheres;
  for (std::uint32_t i = 0; i < transforms.size(); ++i) {
    instances.push_back(placed(transforms[i]));
    handles.push_back({1, i});
    spheres.push_back({0, 0, 0, 1});
  }
  return render::motion::Motion(std::move(instances), std::move(handles), std::move(spheres));
}

// What the play screen did to the renderer.
struct Recording final : PlayRenderer {
  // Stands in for the renderer: the instance table is a real one that can be moved and hidden,
  // while the other calls are written down in lists for the tests to read.
  explicit Recording(render::motion::Motion motion) : table(std::move(motion)) {}

  render::motion::Motion& motion() override { return table; }
  std::optional<EffectHandle> add_effect(const render::particles::ParticleEffect& effect,
                                         const glm::mat4& placement) override {
    // Removed effects stay in the list, so room bounds how many are ever added and not how many
    // are alive at one time.
    if (effects.size() >= room) return std::nullopt;
    effects.push_back({effect.emitters.size(), placement, {}, true});
    return EffectHandle{static_cast<std::uint32_t>(effects.size() - 1), 0};
  }
  // The entry is marked and not erased, because a handle's slot is an index into the list and
  // erasing would shift the later ones. A handle that was not given out here throws.
  void remove_effect(EffectHandle handle) override { effects.at(handle.slot).alive = false; }
  void set_effect_parameter(EffectHandle handle, std::string_view name, float value) override {
    // The last value set for a name wins, and any name is taken, even one the effect does not
    // declare.
    effects.at(handle.slot).values[std::string(name)] = value;
  }
  void set_effect_placement(EffectHandle handle, const glm::mat4& placement) override {
    effects.at(handle.slot).placement = placement;
  }
  // An empty lamp is noted too, so the length of the list tells how often the play screen set the
  // lamp.
  void set_lamp(const std::optional<render::Lamp>& lamp) override { lamps.push_back(lamp); }
  bool queue_pose(std::uint32_t skin, std::span<const glm::mat4> matrices) override {
    poses.push_back({skin, std::vector<glm::mat4>(matrices.begin(), matrices.end())});
    return true;
  }
  void overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) override {
    pages.push_back({page, offset, std::move(bytes)});
  }
  void change_material(std::uint32_t index, const asset::Material& material) override {
    materials.push_back({index, material});
  }
  float ground_wetness() const override { return wetness; }
  float rain_rate() const override { return rain; }
  float wind_speed() const override { return wind; }

  // Hidden is one bit within the instance's material word. The handle must be in the table, as the
  // lookup is dereferenced without asking.
  bool hidden(std::uint32_t handle) const {
    return (table.instances().at(*table.instance_of(handle)).material & render::vg::INSTANCE_HIDDEN) != 0;
  }
  glm::mat4 transform(std::uint32_t handle) const { return glm::make_mat4(table.transform(handle)->data()); }

  struct Effect {
    std::size_t emitters = 0;
    glm::mat4 placement{1.0f};
    std::map<std::string, float> values;
    bool alive = false;
  };
  render::motion::Motion table;
  std::size_t room = 64;
  std::vector<Effect> effects;
  std::vector<std::optional<render::Lamp>> lamps;
  std::vector<std::pair<std::uint32_t, std::vector<glm::mat4>>> poses;
  std::vector<render::PageOverwrite> pages;
  std::vector<render::MaterialChange> materials;
  float wetness = 0, rain = 0, wind = 0;
};

// The tiny sample with the nugget slots joined and a plants file.
struct Played {
  // The order of the members matters, since C++ initialises them as declared: the renderer's table
  // is built from this file's instances, and the state is started on both. The nugget slots must
  // be joined in before that, or the table would have no instances for them.
  asset::SceneFile file = [] {
    asset::SceneFile f = render::testing::sample_scene(render::testing::SampleSize::Tiny);
    EXPECT_TRUE(nugget::join_with_nuggets(f));
    return f;
  }();
  Recording renderer{table_of(transforms())};
  PlayState state = start();

  std::vector<std::array<float, 16>> transforms() const {
    std::vector<std::array<float, 16>> t;
    for (const asset::Instance& i : file.index.instances) t.push_back(i.transform);
    return t;
  }
  // The skins view lists that belong to file, and the collision is passed by address, so file has
  // to outlive the state it starts.
  PlayState start() {
    const game::animation::SceneSkins skins{file.index.skeletons, file.index.clips, file.index.skins,
                                            file.index.instance_skins};
    auto started = play_start(renderer, file.index.gameplay_files, &*file.collision_shapes, skins);
    EXPECT_TRUE(started);
    return std::move(*started);
  }
};

// A truck on flat ground at height 0 heading along -z at `speed`, its
// wheels on `surface`.
FrameReadout truck(float speed, Surface surface = Surface::dirt) {
  FrameReadout r;
  r.has_player = true;
  r.forward = {0, 0, -1};
  r.velocity = {0, 0, -speed};
  r.forward_speed = speed;
  // Front left, front right, rear left, rear right: the truck heads along -z, so the front wheels
  // have the negative z.
  const std::array<glm::vec2, 4> at = {glm::vec2(-0.8f, -1.4f), {0.8f, -1.4f}, {-0.8f, 1.4f}, {0.8f, 1.4f}};
  for (std::size_t k = 0; k < 4; ++k) {
    sound::WheelContact& w = r.wheels[k];
    w.x = at[k].x;
    w.z = at[k].y;
    w.load = 1.0f;
    w.surface = static_cast<std::uint8_t>(surface);
    w.contact = 1;
  }
  return r;
}

// --- Start -------------------------------------------------------------------

TEST(PlayStart, SlotsHiddenFromTheTablePlantsReadAndTheTraceFlagTaken) {
  Played p;
  // The slots were joined on last, so their instances are the final ones of the scene.
  const std::uint32_t first = static_cast<std::uint32_t>(p.file.index.instances.size()) - nugget::NUGGET_SLOTS;
  ASSERT_EQ(p.state.nugget_slots.size(), nugget::NUGGET_SLOTS);
  for (std::uint32_t k = 0; k < nugget::NUGGET_SLOTS; ++k) {
    const NuggetSlot& slot = p.state.nugget_slots[k];
    EXPECT_EQ(slot.instance, first + k);
    // A flag of its own is needed beside the seed: 0 is a seed like any other, so built_seed 0
    // alone could not tell an empty slot from one built with seed 0.
    EXPECT_FALSE(slot.built);
    EXPECT_EQ(slot.built_seed, 0u);
    EXPECT_FALSE(slot.runs.empty());
    EXPECT_TRUE(p.renderer.hidden(slot.instance));
  }
  EXPECT_FALSE(p.renderer.hidden(0));
  // The actors' pieces became movable where they stand.
  EXPECT_EQ(p.renderer.table.movable().size(), 8u);
  EXPECT_TRUE(p.state.plants.empty());
  EXPECT_FALSE(p.state.spray_placed || p.state.spray_tried);
  EXPECT_EQ(p.state.detector_place, DetectorPlace::in_hand);
  // Being set is what counts, not the value, so an empty variable switches the trace on as well.
  EXPECT_EQ(p.state.trace, std::getenv("TARNWICK_TRACE") != nullptr);
}

TEST(ReadPlants, FiveNumbersMakeAPlantInItsCell) {
  const std::vector<asset::GameplayFile> files = {
      {"other.plants", "1 2 3 4 5\n"},
      {"kestrow.plants",
       "# x y z size instance\n"
       "1 2 3 0.5 40\n"
       "1 2 x 3 4 5\n"           // a word that is no number is skipped
       "1 2 3 4\n"               // four numbers
       "1 2 3 4 5 6\n"           // six
       "-9 0 17 1 7 # 3 4\n"     // the comment is cut
       "0 0 0 1 -5\n"            // an instance below 0 is 0
       "0 0 0 1 9e12\r\n"},      // above the range, the largest
  };
  // Words that are no number drop out before the counting: the line with the x has five numbers
  // left and makes a plant, while those with four or six are passed over, and so is the
  // well-formed line in other.plants.
  const Plants plants = read_plants(files);
  EXPECT_THAT(plants.plants, ElementsAre(Plant{1, 2, 3, 0.5f, 40}, Plant{1, 2, 3, 4, 5}, Plant{-9, 0, 17, 1, 7},
                                         Plant{0, 0, 0, 1, 0}, Plant{0, 0, 0, 1, 4294967295u}));
  // The cells hold places in the plants list, not instances, and are chosen by x and z alone.
  EXPECT_THAT(plants.cells.at({0, 0}), ElementsAre(0u, 1u, 3u, 4u));
  // Negative coordinates round down and not towards zero: with cells of 8 m, -9 / 8 = -1.125 falls
  // into cell -2, and 17 / 8 into cell 2.
  EXPECT_THAT(plants.cells.at({-2, 2}), ElementsAre(2u));
  EXPECT_EQ(plants.cells.size(), 2u);
  EXPECT_TRUE(read_plants({}).plants.empty());
}

// --- The detector ------------------------------------------------------------

glm::vec3 turned_y(float a, glm::vec3 v) {
  // A turn about the vertical, to the left for a positive angle: a quarter turn takes -z, straight
  // ahead, to -x.
  return {v.x * std::cos(a) + v.z * std::sin(a), v.y, -v.x * std::sin(a) + v.z * std::cos(a)};
}

TEST(Detector, CarriedItSwaysWithTheWalkAndItsCoilHangsTowardsTheGround) {
  struct Case {
    const char* name;
    float ground;  // the ground's height where asked; NaN for no answer
    float walker_y;
  };
  const Case cases[] = {
      {"ground near", 0.4f, 0.0f},
      {"ground too far below", -2.0f, 0.0f},
      {"no ground", NAN, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played p;
    // The walking speed comes from the distance to the last position. Setting it to the starting
    // point makes the first frame measure one step and not a leap.
    p.state.walker_last = {5.0f, c.walker_y, 0.0f};
    FrameReadout r;
    r.has_player = true;
    r.on_foot = true;
    r.walker_yaw = 0.7f;
    std::vector<glm::vec3> asked;
    const GroundHeight ground = [&](glm::vec3 at) -> std::optional<float> {
      asked.push_back(at);
      if (std::isnan(c.ground)) return std::nullopt;
      return c.ground;
    };
    // The walker walks 1.2 m/s along x for 20 frames.
    float speed = 0, phase = 0, pitch = 0, swing = 0;
    game::play::Held held;
    for (int i = 1; i <= 20; ++i) {
      r.walker = {5.0f + 1.2f * STEP * i, c.walker_y, 0.0f};
      held = place_detector(p.state, r, ground, STEP);
      // The same, evaluated here.
      speed += (1.2f - speed) * std::min(1.0f, 6.0f * STEP);
      phase += (0.9f * speed + 1.2f) * STEP;
      // At 1.2 m/s the swing reaches 0.24 * 0.8 = 0.192 rad to each side. Standing still leaves
      // the factor at 0.4, so a little sway remains.
      swing = std::sin(1.9f * phase) * 0.24f * std::clamp(speed / 1.5f, 0.4f, 1.0f);
      const float grip_y = c.walker_y + 0.98f;
      // Ground more than 0.9 m from the walker's feet is not followed and their own height is
      // used. NaN fails this comparison too, which covers the case without an answer.
      const float floor = std::fabs(c.ground - c.walker_y) <= 0.9f ? c.ground : c.walker_y;
      // The drop from grip to coil over the shaft's length gives the sine of the pitch. For ground
      // at 0.4 that is (0.98 - 0.4 - 0.07) / 1.546 = 0.33, about 0.336 rad. The clamp keeps the
      // value where asin is defined.
      const float target = std::asin(std::clamp((grip_y - floor - 0.07f) / std::hypot(0.91f, 1.25f), 0.12f, 0.98f));
      pitch += (target - pitch) * std::min(1.0f, 10.0f * STEP);
    }
    EXPECT_NEAR(p.state.walker_speed, speed, 1e-3f);
    EXPECT_NEAR(p.state.sway_phase, phase, 1e-4f);
    EXPECT_NEAR(p.state.detector_pitch, pitch, 1e-4f);
    ASSERT_TRUE(held.shown);
    const glm::vec3 grip = r.walker + turned_y(0.7f, {0.27f, 0.98f, -0.30f});
    EXPECT_NEAR(glm::length(held.position - grip), 0.0f, 1e-5f);
    // The coil asked about lies ahead of the grip, swung, at the walker's
    // height plus 0.9 m.
    const glm::vec3 coil = grip + turned_y(0.7f + swing, {-0.07f, 0.0f, -1.25f});
    // Just the last question is compared, as the coil moves with the walker and the swing from
    // frame to frame.
    EXPECT_NEAR(asked.back().x, coil.x, 1e-4f);
    EXPECT_NEAR(asked.back().z, coil.z, 1e-4f);
    EXPECT_NEAR(asked.back().y, c.walker_y + 0.9f, 1e-5f);
    // The shaft from the grip to the coil falls at the pitch, turned with
    // the walker and the swing.
    const glm::vec3 shaft = held.rotation * glm::vec3(0.0f, -0.91f, -1.25f);
    const float length = std::hypot(0.91f, 1.25f);
    const glm::vec3 want = turned_y(0.7f + swing, {0.0f, -length * std::sin(pitch), -length * std::cos(pitch)});
    EXPECT_NEAR(glm::length(shaft - want), 0.0f, 1e-4f);
  }
}

TEST(Detector, ShownInTheHandOnlyOnFootAndLyingWhateverThePlayerDoes) {
  Played p;
  const GroundHeight none = [](glm::vec3) { return std::nullopt; };
  FrameReadout walking;
  walking.has_player = true;
  walking.on_foot = true;
  FrameReadout driving = walking;
  driving.on_foot = false;
  const FrameReadout nobody;
  struct Case {
    DetectorPlace place;
    const FrameReadout* readout;
    bool shown;
  };
  // In the hand it takes both a player and walking to be shown; lying, neither matters. The value
  // 7 is none of the three named places and must show nothing.
  const Case cases[] = {
      {DetectorPlace::in_hand, &walking, true},       {DetectorPlace::in_hand, &driving, false},
      {DetectorPlace::in_hand, &nobody, false},       {DetectorPlace::slung, &walking, false},
      {DetectorPlace::left_lying, &driving, true},    {DetectorPlace::left_lying, &nobody, true},
      {static_cast<DetectorPlace>(7), &walking, false},
  };
  for (const Case& c : cases) {
    p.state.detector_place = c.place;
    EXPECT_EQ(place_detector(p.state, *c.readout, none, STEP).shown, c.shown)
        << static_cast<int>(c.place) << " " << c.readout->has_player << c.readout->on_foot;
  }
  // Lying, its shaft flat: the stored turn, then the rest angle about x.
  const glm::quat q = glm::angleAxis(1.1f, glm::vec3(0, 1, 0));
  p.state.detector_place = DetectorPlace::left_lying;
  p.state.detector_pose = DetectorPose{{3, 1, -2}, q};
  const game::play::Held held = place_detector(p.state, nobody, none, STEP);
  // 0.6292718 is atan(0.91 / 1.25), the angle by which the shaft drops from grip to coil in its
  // own axes. Turning it back by that much lays it flat.
  const glm::quat lying = q * glm::angleAxis(0.6292718f, glm::vec3(1, 0, 0));
  // The offset is half the way from coil to grip, (0.07, 0.91, 1.25) / 2. The stored position is
  // therefore the middle of the detector, while the held one is its grip.
  EXPECT_NEAR(glm::length(held.position - (glm::vec3(3, 1, -2) + lying * glm::vec3(0.035f, 0.455f, 0.625f))), 0.0f,
              1e-5f);
  // The coil lies level with the grip.
  EXPECT_NEAR((held.rotation * glm::vec3(0.0f, -0.91f, -1.25f)).y, 0.0f, 1e-5f);
}

// --- Lamps ---------------------------------------------------------------------

TEST(Lamps, TheGlowTableAndTheSpotOnlyWithAPlayerInTheDark) {
  struct Case {
    bool player, dark, braking;
    LampGlows glows;
  };
  // Braking changes nothing without a player: the second row equals the last one, which has a
  // player who does not brake. Darkness without braking also gives the same glows with a player or
  // without.
  const Case cases[] = {
      {false, true, false, {0.05f, 0.05f}}, {false, false, true, {0.0f, 0.4f}},   {true, true, true, {0.2f, 0.05f}},
      {true, true, false, {0.05f, 0.05f}},  {true, false, true, {1.0f, 0.4f}},    {true, false, false, {0.0f, 0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.player << c.dark << c.braking);
    Played p;
    p.state.red_lamps = {sample::TRUCK_FIRST_INSTANCE};
    p.state.plain_lamps = {sample::TRUCK_FIRST_INSTANCE + 1, 999999};  // an unknown handle is passed over
    p.state.lamps_on = c.dark;
    FrameReadout r = truck(3.0f);
    r.has_player = c.player;
    // A brake of 0.05 does not yet count as braking; 0.3 does.
    r.brake = c.braking ? 0.3f : 0.05f;
    EXPECT_EQ(lamp_glows(r, c.dark), c.glows);
    light_lamps(p.state, p.renderer, r);
    const auto& records = p.renderer.table.instances();
    // The sign tells the two sorts of lamp apart in the instance record: a red lamp gets its glow
    // negated, a plain one as it is.
    EXPECT_EQ(records[sample::TRUCK_FIRST_INSTANCE].glow, -c.glows.red);
    EXPECT_EQ(records[sample::TRUCK_FIRST_INSTANCE + 1].glow, c.glows.plain);
    // The lamp is set once per frame even when it is off, and then as an empty value, so that a
    // lamp from an earlier frame goes out.
    ASSERT_EQ(p.renderer.lamps.size(), 1u);
    EXPECT_EQ(p.renderer.lamps[0].has_value(), c.player && c.dark);
  }
  // The spot 2.5 m ahead of the wheels' middle and 1.05 m up, dipped.
  FrameReadout r = truck(3.0f);
  // Twice unit length on purpose: the lamp must still stand 2.5 m ahead and not 5, so the heading
  // has to be normalised first.
  r.forward = {0, 0, -2};
  for (sound::WheelContact& w : r.wheels) w.y = 1.0f;
  const std::optional<render::Lamp> lamp = head_lamp(r, true);
  ASSERT_TRUE(lamp);
  // The wheels stand at height 1, so the lamp is at 1 + 1.05 = 2.05.
  EXPECT_NEAR(glm::length(lamp->position - glm::vec3(0.0f, 2.05f, -2.5f)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::length(lamp->direction - glm::normalize(glm::vec3(0.0f, -0.045f, -1.0f))), 0.0f, 1e-6f);
  EXPECT_EQ(lamp->half_angle, 0.6f);
  EXPECT_EQ(lamp->range, 150.0f);
  EXPECT_EQ(lamp->intensity, glm::vec3(560.0f, 532.0f, 470.4f));
}

// --- Spray ---------------------------------------------------------------------

TEST(Spray, ByTheGroundUnderEachWheel) {
  struct Case {
    const char* name;
    Surface surface;
    bool contact;
    float value, load;
    WheelSpray want;  // wheel 0 (front left); placement not compared
  };
  // 5 m/s, the tyre 2 m/s faster than the truck, the ground half wet.
  const Case cases[] = {
      {"grass", Surface::grass, true, 0, 1, {0, 0.125f, 0, -0.5f, 2.3f, 2.8f}},
      {"gravel", Surface::gravel, true, 0, 1, {0.525f, 0.3125f, 0, -0.5f, 2.3f, 2.8f}},
      {"sand, heavily loaded", Surface::sand, true, 0, 2, {0.7875f, 0.46875f, 0, -0.5f, 2.3f, 2.8f}},
      {"mud", Surface::mud, true, 0.02f, 1, {1.024f, 0, 0, -0.5f, 2.3f, 2.8f}},
      {"bog, deep", Surface::bog, true, 0.2f, 0.5f, {0.8f, 0, 0, -0.5f, 2.3f, 2.8f}},
      {"ford", Surface::ford, true, 0, 1, {0, 0, 1.8f, -2.7f, 3.6f, 1.0f}},
      {"asphalt", Surface::asphalt, true, 0, 1, {0, 0, 0, -0.5f, 2.3f, 2.8f}},
      {"rock", Surface::rock, true, 0, 1, {0, 0, 0, -0.5f, 2.3f, 2.8f}},
      {"ford, in the air", Surface::ford, false, 0, 1, {0, 0, 0, -0.5f, 2.3f, 2.8f}},
  };
  // Sand at twice the load throws one and a half times what gravel does at load 1: 0.525 * 1.5 =
  // 0.7875 and 0.3125 * 1.5 = 0.46875. A ford wheel in the air throws nothing but still gets its
  // speeds, the same as on rock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReadout r = truck(5.0f, c.surface);
    for (sound::WheelContact& w : r.wheels) {
      w.slip = 2.0f;
      w.value = c.value;
      w.load = c.load;
      w.contact = c.contact ? 1 : 0;
    }
    // The wetness is handed over here as 0.5; throw_spray takes it from the renderer instead.
    const WheelSpray got = wheel_spray(r, 0, 0.5f);
    EXPECT_NEAR(got.mud, c.want.mud, 1e-5f);
    EXPECT_NEAR(got.dust, c.want.dust, 1e-5f);
    EXPECT_NEAR(got.water, c.want.water, 1e-5f);
    EXPECT_NEAR(got.vx, c.want.vx, 1e-5f);
    EXPECT_NEAR(got.vy, c.want.vy, 1e-5f);
    EXPECT_NEAR(got.vz, c.want.vz, 1e-5f);
    // The right-hand wheels throw the other way across.
    EXPECT_NEAR(wheel_spray(r, 3, 0.5f).vx, -c.want.vx, 1e-5f);
  }
}

TEST(Spray, ReversingThroughMudThrowsTheClodsForward) {
  FrameReadout r = truck(-3.0f, Surface::mud);
  r.velocity = {0, 0, 3};
  for (sound::WheelContact& w : r.wheels) w.slip = -1.0f;
  const WheelSpray back = wheel_spray(r, 2, 0.0f);
  EXPECT_GT(back.mud, 0.0f);
  // The tyre's surface runs at -3 - 1 = -4 m/s, so the clods fly the other way and vz turns
  // negative. Its size is capped at 8.
  EXPECT_NEAR(back.vz, -std::min(0.45f + 1.4f + 0.3f, 8.0f), 1e-5f);
  // The tyre still turning forward while the truck rolls back: thrown back.
  for (sound::WheelContact& w : r.wheels) w.slip = 4.0f;
  // With slip 4 the tyre runs at -3 + 4 = 1 m/s, forwards again. The sign follows the tyre and not
  // the truck.
  EXPECT_GT(wheel_spray(r, 2, 0.0f).vz, 0.0f);
}

TEST(Spray, PlacedAtTheWheelTurnedWithTheTruck) {
  FrameReadout r = truck(2.0f);
  // Only the heading is turned; the wheel contacts are given in the world's axes and stay where
  // they were, which is why the place below is still (0.8, 0.4 + 0.1, -1.4).
  r.forward = glm::normalize(glm::vec3(-1, 0, -1));
  r.wheels[1].y = 0.4f;
  const WheelSpray spray = wheel_spray(r, 1, 0.0f);
  // The effect's -z is the truck's heading; its origin 0.1 m above the contact.
  EXPECT_NEAR(glm::length(glm::vec3(spray.placement * glm::vec4(0, 0, -1, 0)) - r.forward), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::length(glm::vec3(spray.placement[3]) - glm::vec3(0.8f, 0.5f, -1.4f)), 0.0f, 1e-6f);
}

TEST(Spray, TheFourEffectsArePlacedOnceAndDrivenThenZeroedWithoutAPlayer) {
  Played p;
  FrameReadout r = truck(5.0f, Surface::ford);
  throw_spray(p.state, p.renderer, r);
  // The second call must drive the effects of the first and not place four more.
  throw_spray(p.state, p.renderer, r);
  ASSERT_EQ(p.renderer.effects.size(), 4u);
  EXPECT_TRUE(p.state.spray_placed);
  for (std::size_t k = 0; k < 4; ++k) {
    // Found through the stored handle, so this also shows that each wheel kept the handle of its
    // own effect.
    const Recording::Effect& e = p.renderer.effects[p.state.spray[k].slot];
    EXPECT_EQ(e.emitters, 4u);
    EXPECT_NEAR(e.values.at("water"), wheel_spray(r, k, 0.0f).water, 1e-6f);
    EXPECT_EQ(e.values.at("vx"), wheel_spray(r, k, 0.0f).vx);
    EXPECT_EQ(e.placement, wheel_spray(r, k, 0.0f).placement);
  }
  r.has_player = false;
  throw_spray(p.state, p.renderer, r);
  // Without a player the effects stay placed with their amounts at 0, so they need not be added
  // again when somebody drives on.
  for (const Recording::Effect& e : p.renderer.effects) {
    EXPECT_EQ(e.values.at("water"), 0.0f);
    EXPECT_EQ(e.values.at("mud"), 0.0f);
    EXPECT_EQ(e.values.at("dust"), 0.0f);
  }
  EXPECT_EQ(p.renderer.effects.size(), 4u);
}

TEST(Spray, WhenTheFourthFindsNoRoomTheOthersAreTakenOutAndItIsNotTriedAgain) {
  Played p;
  // Room for three: the first three are added and the fourth is refused, which must undo the
  // three, as spray at some wheels only is not wanted.
  p.renderer.room = 3;
  const FrameReadout r = truck(5.0f, Surface::ford);
  throw_spray(p.state, p.renderer, r);
  EXPECT_FALSE(p.state.spray_placed);
  EXPECT_TRUE(p.state.spray_tried);
  ASSERT_EQ(p.renderer.effects.size(), 3u);
  for (const Recording::Effect& e : p.renderer.effects) EXPECT_FALSE(e.alive);
  p.renderer.room = 64;
  // There is room again, but spray_tried is still set, so the frame does not ask the renderer over
  // and over.
  throw_spray(p.state, p.renderer, r);
  EXPECT_EQ(p.renderer.effects.size(), 3u);
}

TEST(Spray, TheSprayTextParsesIntoFourEmittersWithSixParameters) {
  const auto effect = render::particles::ParticleEffect::parse(WHEEL_SPRAY);
  ASSERT_TRUE(effect) << effect.error();
  // The recording renderer takes any parameter name, so it is here that the names in the spray's
  // text are checked. Six parameters match the three amounts and three speeds of WheelSpray.
  ASSERT_EQ(effect->params.size(), 6u);
  EXPECT_EQ(effect->params[4].name, "vy");
  EXPECT_EQ(effect->params[4].default_value, 2.5f);
  ASSERT_EQ(effect->emitters.size(), 4u);
  EXPECT_EQ(effect->emitters[0].name, "clods");
  EXPECT_EQ(effect->emitters[3].name, "spume");
}

// --- Plants --------------------------------------------------------------------

struct Field {
  // The played sample lends its state, but the plants bend in a separate table of 20 identity
  // transforms. A bent instance's matrix is then the push itself.
  Played played;
  Recording renderer;
  // Plants with instances k, k + 1 standing at the origin of each handle.
  explicit Field(const std::vector<Plant>& plants)
      : renderer(table_of(std::vector<std::array<float, 16>>(20, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}))) {
    // The plants go through the file's text and read_plants, so that their cells are made the way
    // the game makes them.
    std::string text;
    for (const Plant& p : plants) text += fmt::format("{} {} {} {} {}\n", p.x, p.y, p.z, p.size, p.instance);
    Plants read = read_plants(std::vector<asset::GameplayFile>{{"kestrow.plants", text}});
    played.state.plants = std::move(read.plants);
    played.state.plant_cells = std::move(read.cells);
    // One mark per plant, in the same order. The list must be resized whenever the plants are
    // exchanged, since push_plants looks the marks up by the plant's place.
    played.state.plant_hit.assign(played.state.plants.size(), 0);
  }
};

TEST(Plants, TheTruckPushesOverThePlantsItDrivesThroughOnce) {
  Field field({
      {0.3f, 0.0f, -2.0f, 0.8f, 3},         // in the path
      {6.0f, 0.0f, -2.0f, 0.8f, 5},         // beside it
      {0.0f, 0.0f, 7.0f, 0.8f, 7},          // far behind
      {-1.0f, 0.5f, 1.0f, 2.0f, 10},        // in the path, larger
      {0.5f, 3.5f, 0.0f, 0.8f, 12},         // high above
      {0.0f, 0.0f, -3.0f, 0.4f, 4294967294u},  // counts, but nothing to bend
  });
  PlayState& state = field.played.state;
  const glm::mat4 before = field.renderer.transform(3);
  const PlantHits hits = push_plants(state, field.renderer, truck(3.0f));
  // The count includes the plant that has no instance in the table, and the second number is the
  // largest size among those hit, here 2.0 of 0.8, 2.0 and 0.4.
  EXPECT_EQ(hits, (PlantHits{3, 2.0f}));
  EXPECT_THAT(state.plant_hit, ElementsAre(1, 0, 0, 1, 0, 1));
  // Plant 3 (3 mod 7 = 3: straight along the push) is laid over 1.36 rad
  // towards -z about its base and shrunk to 0.82 high, both its parts.
  const glm::vec3 base(0.3f, 0.0f, -2.0f);
  for (std::uint32_t part : {3u, 4u}) {
    // Undoing the old transform first leaves just the push, which is then applied to a point 1 m
    // above the plant's base.
    const glm::vec4 top = field.renderer.transform(part) * glm::inverse(before) * glm::vec4(base + glm::vec3(0, 1, 0), 1);
    // At 1.36 rad from upright, the point ends up 0.82 * 0.209 = 0.17 m above the base and 0.82 *
    // 0.978 = 0.80 m along the push.
    const glm::vec3 want = base + 0.82f * glm::vec3(0.0f, std::cos(1.36f), -std::sin(1.36f));
    EXPECT_NEAR(glm::length(glm::vec3(top) - want), 0.0f, 1e-5f) << part;
    EXPECT_THAT(field.renderer.table.movable(), ::testing::Contains(part));
  }
  // Plant 10 (10 mod 7 = 3 too) leans the same way; the others stand.
  EXPECT_NE(field.renderer.transform(10), before);
  // Both parts of the plant beside the truck and of the one high above must be untouched, so
  // height counts as well as the distance on the ground.
  for (std::uint32_t untouched : {5u, 6u, 7u, 12u, 13u}) EXPECT_EQ(field.renderer.transform(untouched), before);
  // Hit once only.
  EXPECT_EQ(push_plants(state, field.renderer, truck(3.0f)), PlantHits{});
}

TEST(Plants, EachLeansAsItsInstanceSays) {
  Field field({{0.0f, 0.0f, -2.0f, 0.5f, 1}});
  const glm::vec3 base(0.0f, 0.0f, -2.0f);
  ASSERT_EQ(push_plants(field.played.state, field.renderer, truck(3.0f)).count, 1u);
  // 1 mod 7 = 1: turned by -0.24 rad from -z about the vertical.
  const glm::vec4 top = field.renderer.transform(1) * glm::vec4(base + glm::vec3(0, 1, 0), 1);
  // The lean points to (0.238, 0, -0.971): forwards and a little to the right. Taking the angle
  // from the instance makes neighbours fall differently, yet the same way in each run.
  const glm::vec3 lean = turned_y(-0.24f, {0, 0, -1});
  const glm::vec3 want = base + 0.82f * (std::cos(1.36f) * glm::vec3(0, 1, 0) + std::sin(1.36f) * lean);
  EXPECT_NEAR(glm::length(glm::vec3(top) - want), 0.0f, 1e-5f);
}

TEST(Plants, NoneHitSlowerThanWalkingPaceWithoutAPlayerOrWithoutPlants) {
  Field field({{0.0f, 0.0f, -2.0f, 0.5f, 1}});
  // The plant stands right in the path, so it is the speed of 0.39 m/s alone that spares it.
  EXPECT_EQ(push_plants(field.played.state, field.renderer, truck(0.39f)), PlantHits{});
  FrameReadout nobody = truck(3.0f);
  nobody.has_player = false;
  EXPECT_EQ(push_plants(field.played.state, field.renderer, nobody), PlantHits{});
  Played bare;
  EXPECT_EQ(push_plants(bare.state, bare.renderer, truck(3.0f)), PlantHits{});
}

// --- Cues and trace -------------------------------------------------------------

sound::Sound offline_sound() {
  auto mixer = std::make_shared<sound::LockedMixer>(sound::Mixer({}, {}, std::nullopt));
  return sound::Sound(std::nullopt, std::move(mixer), {}, std::make_shared<std::atomic<bool>>(false));
}

TEST(Cues, TheSoundHearsTheWheelsThePlantsAndTheSweep) {
  Played p;
  // The state has no sound yet, and the cues must pass over that quietly.
  play_cues(p.state, p.renderer, truck(6.0f, Surface::ford), {2, 0.3f}, STEP);  // no sound: nothing
  p.state.sound = offline_sound();
  p.state.sway_phase = 4.0f;
  play_cues(p.state, p.renderer, truck(6.0f, Surface::ford), {2, 0.3f}, STEP);
  const sound::Sound& s = *p.state.sound;
  // The swing is the sine of 1.9 times the phase, so dividing by pi counts passes from one side to
  // the other: 7.6 / 3.14159 = 2.419, which leaves 0.419 of a pass.
  const float turns = 4.0f * 1.9f / 3.14159265f;
  EXPECT_NEAR(s.sweep_phase, turns - std::floor(turns), 1e-6f);
  EXPECT_THAT(s.wheel_in_water, ElementsAre(1, 1, 1, 1));
  // The timers count up from the last cue, so 0 means one has just been played.
  EXPECT_EQ(s.splash_timer, 0.0f);  // a splash going in
  EXPECT_EQ(s.brush_timer, 0.0f);   // the plants snapped
  // Without a player the cues get no game: out of the water, no brush.
  FrameReadout nobody = truck(6.0f, Surface::ford);
  nobody.has_player = false;
  play_cues(p.state, p.renderer, nobody, {}, STEP);
  EXPECT_THAT(s.wheel_in_water, ElementsAre(0, 0, 0, 0));
  // One step after the brush cue its timer has grown by that step, which shows that no second cue
  // restarted it.
  EXPECT_EQ(s.brush_timer, STEP);
}

TEST(Trace, WheelsMiddleLeanCarTextAndEachWheelsGround) {
  FrameReadout r = truck(1.0f);
  // The middle of the wheels is (2, 2.5, 4). The left wheels average height 2 and the right ones
  // 3, so the lean, left less right, is -1.00.
  const std::array<glm::vec3, 4> at = {glm::vec3(1, 2, 3), {3, 2, 3}, {1, 2, 5}, {3, 4, 5}};
  const std::array<Surface, 4> ground = {Surface::grass, Surface::ford, Surface::mud, Surface::ford};
  for (std::size_t k = 0; k < 4; ++k) {
    r.wheels[k].x = at[k].x;
    r.wheels[k].y = at[k].y;
    r.wheels[k].z = at[k].z;
    r.wheels[k].surface = static_cast<std::uint8_t>(ground[k]);
    r.wheels[k].value = 0.1f * static_cast<float>(k);
  }
  r.wheels[1].contact = 0;
  // Frame 90 is 1.5 s at 60 frames a second. A wheel on the ground prints the first three letters
  // of its surface and its value; one in the air prints air and drops the value, here 0.1.
  EXPECT_EQ(trace_line(90, r, " 12 km/h   2   1800 rpm"),
            "trace   1.5s at     2.0    2.5     4.0   12 km/h   2   1800 rpm  lean -1.00  [gra:0.00 air mud:0.20 "
            "for:0.30]");
}

TEST(Trace, EveryThirtiethFrameOnlyWithTheVariableSet) {
  // The run without the variable comes last, which also leaves it unset for the tests that follow.
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced);
    const std::vector<std::string> lines = logged_by([traced] {
      if (traced) {
        // The variable must be set before Played is made, as the state reads it once at the start.
        // The empty value is enough.
        setenv("TARNWICK_TRACE", "", 1);
      } else {
        unsetenv("TARNWICK_TRACE");
      }
      Played p;
      render::Camera camera;
      // 61 frames take in the thirtieth and the sixtieth but not the ninetieth, hence two lines.
      for (int i = 0; i < 61; ++i) play_frame(p.state, p.renderer, camera, STEP);
    });
    std::vector<std::string> traces;
    for (const std::string& line : lines)
      if (line.find("trace ") != std::string::npos) traces.push_back(line);
    if (!traced) {
      EXPECT_TRUE(traces.empty());
      continue;
    }
    ASSERT_EQ(traces.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(traces[0], ::testing::StartsWith("INFO  tarnwick_viewer::play] trace   0.5s at "));
    EXPECT_THAT(traces[1], ::testing::StartsWith("INFO  tarnwick_viewer::play] trace   1.0s at "));
    EXPECT_THAT(traces[1], ::testing::EndsWith("]"));
  }
}

// --- The whole frame ------------------------------------------------------------

TEST(PlayFrame, DrivingPlacesTheSprayOnceAndLightsTheLamps) {
  Played p;
  p.state.lamps_on = true;
  p.state.input.set_control(game::input::InputDevice::Key, "KeyW", 1.0f);
  render::Camera camera;
  for (int i = 0; i < 40; ++i) play_frame(p.state, p.renderer, camera, STEP);
  EXPECT_TRUE(p.state.spray_placed);
  EXPECT_EQ(p.renderer.effects.size(), 4u);
  EXPECT_EQ(p.state.frames, 40u);
  ASSERT_EQ(p.renderer.lamps.size(), 40u);
  // Stops here if the last lamp is empty, since its position is read next.
  ASSERT_TRUE(p.renderer.lamps.back());
  // The spot ahead of the truck, which drives along -z.
  const glm::vec3 truck_at = p.state.game.transform_of(p.state.game.played->entity)->first;
  EXPECT_LT(p.renderer.lamps.back()->position.z, truck_at.z - 1.0f);
  // Each wheel's effect follows its wheel.
  const FrameReadout r = read_game(p.state.game);
  // The readout is taken after the last frame and still matches the effects, so the spray must be
  // placed after the game has moved the truck within a frame.
  for (std::size_t k = 0; k < 4; ++k) {
    const glm::vec3 placed(p.renderer.effects[p.state.spray[k].slot].placement[3]);
    EXPECT_NEAR(glm::length(placed - glm::vec3(r.wheels[k].x, r.wheels[k].y + 0.1f, r.wheels[k].z)), 0.0f, 1e-5f);
  }
  // The detector in the hand is not drawn while the player drives.
  EXPECT_FALSE(p.state.game.held.shown);
}

// --- Placed items ---------------------------------------------------------------

gold::ItemRecord item(std::uint32_t id, glm::vec3 at, std::uint8_t snap = 0) {
  gold::ItemRecord r;
  r.id = id;
  r.snap = snap;
  r.position = at;
  // The box is 0.2 m high, so an item resting on something has its middle 0.1 m above it.
  r.size = {0.1f, 0.2f, 0.1f};
  r.mass = 0.5f;
  return r;
}

std::vector<std::uint32_t> ids(const PlayState& state) {
  std::vector<std::uint32_t> out;
  for (const PlacedItem& i : state.placed_items) out.push_back(i.id);
  return out;
}

TEST(PlaceItem, PlacingAgainMovesAndRemovingTakesTheLastIntoItsPlace) {
  Played p;
  const float ground = sample::terrain_height(-25.0f, 25.0f);
  place_item(p.state, item(1, {-25, ground + 2, 25}));
  place_item(p.state, item(2, {-24, ground + 2, 25}));
  place_item(p.state, item(3, {-23, ground + 2, 25}));
  // An id that is already placed moves the item it has and adds no second one.
  place_item(p.state, item(1, {-26, ground + 3, 25}));
  EXPECT_THAT(ids(p.state), ElementsAre(1u, 2u, 3u));
  // Kept from before the removal, so that it can still be asked about once the list no longer
  // names it.
  const game::play::Entity first = p.state.placed_items[0].entity;
  EXPECT_NEAR(p.state.game.transform_of(first)->first.x, -26.0f, 1e-6f);
  place_item(p.state, gold::ItemRecord::removal(9));  // not placed: nothing
  EXPECT_THAT(ids(p.state), ElementsAre(1u, 2u, 3u));
  place_item(p.state, gold::ItemRecord::removal(1));
  // Removing 1 from 1, 2, 3 puts the last entry into the gap, giving 3, 2. A place in the list is
  // therefore good only until the next removal.
  EXPECT_THAT(ids(p.state), ElementsAre(3u, 2u));
  // The thing is gone from the world.
  EXPECT_FALSE(p.state.game.transform_of(first));
}

TEST(PlaceItem, SetDownOnTheGroundUnlessItLiesFarBelow) {
  Played p;
  // Asked from 50 m up, well above the terrain, so that the answer is the ground beneath.
  const float ground = *p.state.game.ground_height({-25.0f, 50.0f, 25.0f});
  place_item(p.state, item(1, {-25, ground + 1.5f, 25}, 1));
  place_item(p.state, item(2, {-25, ground + 4.5f, 25}, 1));
  place_item(p.state, item(3, {-25, ground + 1.5f, 25}, 0));
  const auto y = [&](std::size_t i) { return p.state.game.transform_of(p.state.placed_items[i].entity)->first.y; };
  // Set down, the middle lies half the height, 0.1 m, plus a gap of 0.03 m above the ground. The
  // one 4.5 m up is too far to be set down, and the third does not ask for it. No frame runs here,
  // so nothing has fallen yet.
  EXPECT_NEAR(y(0), ground + 0.03f + 0.1f, 1e-3f);
  EXPECT_NEAR(y(1), ground + 4.5f, 1e-6f);
  EXPECT_NEAR(y(2), ground + 1.5f, 1e-6f);
}

TEST(ItemPositions, OneFallenThroughTheGroundIsLiftedBackOnTop) {
  Played p;
  const float surface = *p.state.game.surface_height({-25.0f, 50.0f, 25.0f});
  // An item 0.7 m under the surface counts as fallen through and is lifted to 0.3 m above it; one
  // 0.5 m under is left alone.
  place_item(p.state, item(1, {-25, surface - 0.7f, 25}));
  place_item(p.state, item(2, {-25, surface - 0.5f, 25}));
  const std::vector<gold::ItemPose> poses = item_positions(p.state);
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].id, 1u);
  EXPECT_NEAR(poses[0].position.y, surface + 0.3f, 1e-3f);
  // The item itself is moved in the world, not merely its reported pose, or the next call would
  // have to lift it again.
  EXPECT_NEAR(p.state.game.transform_of(p.state.placed_items[0].entity)->first.y, surface + 0.3f, 1e-3f);
  EXPECT_NEAR(poses[1].position.y, surface - 0.5f, 1e-6f);
}

// --- Display slots --------------------------------------------------------------

gold::DisplayRecord shown(std::size_t slot, std::uint32_t seed) {
  gold::DisplayRecord r;
  r.slot = slot;
  r.visible = 1;
  r.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
  r.position = {2, 3, 4};
  r.scale = 0.05f;
  r.seed = seed;
  return r;
}

TEST(ShowNugget, TheSeedsMeshIsWrittenOnceAndTheSlotShownWhereAsked) {
  Played p;
  NuggetSlot& slot = p.state.nugget_slots[2];
  show_nugget(p.state, p.renderer, shown(2, 77));
  const nugget::SlotMesh mesh = nugget::slot_mesh(77);
  // One page write for each run of the slot, in the runs' order.
  ASSERT_EQ(p.renderer.pages.size(), slot.runs.size());
  for (std::size_t r = 0; r < slot.runs.size(); ++r) {
    const nugget::SlotWrite& run = slot.runs[r];
    const render::PageOverwrite& write = p.renderer.pages[r];
    EXPECT_EQ(write.page, run.page);
    EXPECT_EQ(write.offset, run.offset);
    ASSERT_EQ(write.bytes.size(), run.count * 12u);
    // The mesh is in the base's vertex order, so a run copies its count of vertices from first on,
    // 12 bytes each, to its offset in the page.
    EXPECT_EQ(std::memcmp(write.bytes.data(), &mesh.vertices[run.first], write.bytes.size()), 0);
  }
  ASSERT_EQ(p.renderer.materials.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.renderer.materials[i].index, slot.first_material + i);
    EXPECT_EQ(p.renderer.materials[i].material, mesh.materials[i]);
  }
  EXPECT_TRUE(slot.built);
  EXPECT_EQ(slot.built_seed, 77u);
  EXPECT_FALSE(p.renderer.hidden(slot.instance));
  const glm::mat4 want = glm::translate(glm::mat4(1.0f), glm::vec3(2, 3, 4)) *
                         glm::mat4_cast(glm::angleAxis(0.5f, glm::vec3(0, 1, 0))) *
                         glm::scale(glm::mat4(1.0f), glm::vec3(0.05f));
  // Scaled first, then turned, then moved; any other order would scale or turn the position as
  // well. The comparison is exact.
  EXPECT_EQ(p.renderer.transform(slot.instance), want);

  // Moved with the same seed: nothing rewritten; a new seed: rewritten.
  show_nugget(p.state, p.renderer, shown(2, 77));
  // The seed already built is compared with the one asked for, so moving a nugget each frame costs
  // no rebuild.
  EXPECT_EQ(p.renderer.pages.size(), slot.runs.size());
  EXPECT_EQ(p.renderer.materials.size(), 3u);
  show_nugget(p.state, p.renderer, shown(2, 78));
  EXPECT_EQ(p.renderer.pages.size(), 2 * slot.runs.size());
  EXPECT_EQ(p.renderer.materials.size(), 6u);
  EXPECT_EQ(slot.built_seed, 78u);

  // Hidden; and a slot beyond the table changes nothing.
  gold::DisplayRecord hide;
  hide.slot = 2;
  show_nugget(p.state, p.renderer, hide);
  EXPECT_TRUE(p.renderer.hidden(slot.instance));
  // The slots count from 0, so NUGGET_SLOTS is the first number past the last slot.
  show_nugget(p.state, p.renderer, shown(nugget::NUGGET_SLOTS, 5));
  EXPECT_EQ(p.renderer.pages.size(), 2 * slot.runs.size());
}

TEST(ShowNugget, ARunBeyondTheMeshIsSkipped) {
  Played p;
  const std::uint32_t vertices = static_cast<std::uint32_t>(nugget::nugget_base().dag.vertices.size());
  NuggetSlot& slot = p.state.nugget_slots[0];
  // The first run ends one vertex past the mesh. The second would wrap in 32 bits, 0xFFFFFFFF + 2
  // = 1, and so look small to a careless sum. The third ends exactly at the last vertex and is the
  // one written.
  slot.runs = {{7, 0, vertices - 2, 3}, {7, 24, 0xFFFFFFFFu, 2}, {7, 48, vertices - 2, 2}};
  show_nugget(p.state, p.renderer, shown(0, 5));
  ASSERT_EQ(p.renderer.pages.size(), 1u);
  EXPECT_EQ(p.renderer.pages[0].offset, 48u);
  // Skipped runs do not hold the materials back.
  EXPECT_EQ(p.renderer.materials.size(), 3u);
}

// --- Falls off the map ------------------------------------------------------------

// The tiny sample with nothing along its edges, as a downloaded map may be:
// any blocker lines taken out of its gameplay (and the lines of the other
// keywords asked), lines added, and without its collision when asked.
struct Edgeless {
  explicit Edgeless(std::vector<std::string_view> dropped_keywords = {}, std::string_view more_gameplay = {},
                    bool collision = true)
      : dropped(std::move(dropped_keywords)), more(more_gameplay), collide(collision) {}

  // The members are initialised in this order: file reads dropped and more, the renderer reads
  // file, and state reads collide, file and renderer. Moving one above what it reads would use it
  // before it is set.
  std::vector<std::string_view> dropped;
  std::string more;
  bool collide = true;
  asset::SceneFile file = [this] {
    asset::SceneFile f = render::testing::sample_scene(render::testing::SampleSize::Tiny);
    dropped.push_back("blocker");
    for (asset::GameplayFile& g : f.index.gameplay_files) {
      // Other gameplay files are kept as they are; only scene.game loses lines and gets new ones
      // at its end.
      if (g.name != "scene.game") continue;
      std::string kept;
      for (const std::string_view line : text::split_lines(g.text)) {
        const std::vector<std::string_view> words = text::split_words(line);
        // Lines are judged by their first word alone, and blank lines are kept.
        if (words.empty() || std::find(dropped.begin(), dropped.end(), words[0]) == dropped.end())
          kept += std::string(line) + "\n";
      }
      g.text = kept + more;
    }
    return f;
  }();
  Recording renderer{table_of([this] {
    std::vector<std::array<float, 16>> t;
    for (const asset::Instance& i : file.index.instances) t.push_back(i.transform);
    return t;
  }())};
  PlayState state = [this] {
    const game::animation::SceneSkins skins{file.index.skeletons, file.index.clips, file.index.skins,
                                            file.index.instance_skins};
    // A null collision stands for a map without one, which must start all the same.
    auto started = play_start(renderer, file.index.gameplay_files, collide ? &*file.collision_shapes : nullptr, skins);
    EXPECT_TRUE(started);
    return std::move(*started);
  }();
  render::Camera camera;

  game::play::Entity walker() const { return state.game.walker->entity; }
  glm::vec3 walker_at() const { return state.game.transform_of(walker())->first; }
  game::play::Entity truck() const { return *state.game.truck(); }
  glm::vec3 truck_at() const { return state.game.transform_of(truck())->first; }
  glm::vec3 item_at(std::size_t i) const { return state.game.transform_of(state.placed_items[i].entity)->first; }
  // Each frame is followed by a reading of the items: item_positions also moves an item that has
  // sunk through the ground, so leaving it out would change how they behave.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      play_frame(state, renderer, camera, STEP);
      (void)item_positions(state);
    }
  }
  // A key stays down over the following frames until it is released with false.
  void hold(std::string_view key, bool down) {
    state.input.set_control(game::input::InputDevice::Key, key, down ? 1.0f : 0.0f);
  }
};

float lowest_sample(const asset::SceneFile& file) {
  const std::vector<float>& h = file.collision_shapes->height_field->heights;
  return *std::min_element(h.begin(), h.end());
}

// The log's fall lines.
std::vector<std::string> falls_in(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string_view line : text::split_lines(log))
    if (line.find("fall: ") != std::string_view::npos) out.emplace_back(line);
  // The lines are copied into strings, so they outlive the log they were cut from.
  return out;
}

TEST(Falls, TheLineLiesTheMarginBelowTheLowestGroundOfTheScenesCollision) {
  {
    Edgeless p;
    ASSERT_TRUE(p.state.fall_line);
    // The height field's lowest sample, a little lower for its bounds.
    const float line = lowest_sample(p.file) - FALL_MARGIN;
    // The bounds of the collision may reach slightly below the lowest sample, so the line may lie
    // up to 0.2 m lower, but not higher.
    EXPECT_LE(*p.state.fall_line, line);
    EXPECT_GT(*p.state.fall_line, line - 0.2f);
  }
  {
    // A blocker deep down is ground too.
    Edgeless p({}, "blocker 0 -200 0 4 2 4 0\n");
    ASSERT_TRUE(p.state.fall_line);
    // The blocker is 2 m high around height -200, so its underside is at -201, far below the
    // terrain, and the margin counts from there.
    EXPECT_NEAR(*p.state.fall_line, -201.0f - FALL_MARGIN, 0.1f);
  }
  {
    // No collision and no blockers: nothing to fall off.
    Edgeless p({}, {}, false);
    EXPECT_FALSE(p.state.fall_line);
    p.frames(3);
    // Without a fall line no resting places are noted either, as there is nothing to put back.
    EXPECT_FALSE(p.state.truck_watch.rest);
  }
}

TEST(Falls, RestIsStandingOnGroundOnFourWheelsOrLyingStillThroughSteps) {
  Edgeless p;
  // The game starts with the player in the truck; they must get out for the walker to stand on its
  // own.
  ASSERT_TRUE(p.state.game.get_out());
  p.frames(60);
  // The truck and the player standing.
  EXPECT_TRUE(truck_at_rest(p.state.game, p.truck()));
  EXPECT_TRUE(stands_at_rest(p.state.game, p.walker(), p.walker_at()));
  ASSERT_TRUE(p.state.truck_watch.rest && p.state.walker_watch.rest);
  EXPECT_EQ(p.state.walker_watch.rest->translation, p.walker_at());

  // A thing set down on the ground lies at rest from its fifteenth slow
  // step on; one let go in the air has no rest while it falls; frames that
  // run no step count for nothing.
  const glm::vec3 beside = p.walker_at() + glm::vec3(2.0f, 0.0f, 0.0f);
  place_item(p.state, item(1, beside + glm::vec3(0.0f, 1.0f, 0.0f), 1));
  place_item(p.state, item(2, beside + glm::vec3(3.0f, 12.0f, 0.0f)));
  // A hundred readings without a single step between them. If readings counted as steps, the item
  // would be at rest long before the physics had moved it.
  for (int i = 0; i < 100; ++i) (void)item_positions(p.state);
  EXPECT_FALSE(p.state.placed_items[0].watch.rest);
  std::optional<int> rested;
  // Falling 12 m takes about 1.5 s, some 94 steps, so the second item is still in the air through
  // all 40.
  for (int step = 1; step <= 40 && !rested; ++step) {
    p.frames(1);
    EXPECT_FALSE(p.state.placed_items[1].watch.rest) << step;
    if (p.state.placed_items[0].watch.rest) rested = step;
  }
  ASSERT_TRUE(rested);
  EXPECT_GT(*rested, static_cast<int>(REST_STEPS));
  EXPECT_EQ(p.state.placed_items[0].watch.rest->translation, p.item_at(0));

  // Lifted into the air, the truck stands on no wheels and the player
  // nowhere, and what was noted last stays.
  const physics::Pose truck_rest = *p.state.truck_watch.rest;
  const physics::Pose walker_rest = *p.state.walker_watch.rest;
  p.state.game.set_transform(p.truck(), p.truck_at() + glm::vec3(0.0f, 15.0f, 0.0f), truck_rest.rotation);
  p.state.game.set_transform(p.walker(), p.walker_at() + glm::vec3(0.0f, 15.0f, 0.0f), walker_rest.rotation);
  // Five frames are far too few to fall 15 m, so both are still in the air when they are asked
  // about.
  p.frames(5);
  EXPECT_FALSE(truck_at_rest(p.state.game, p.truck()));
  EXPECT_FALSE(stands_at_rest(p.state.game, p.walker(), p.walker_at()));
  EXPECT_EQ(p.state.truck_watch.rest->translation, truck_rest.translation);
  EXPECT_EQ(p.state.walker_watch.rest->translation, walker_rest.translation);
}

TEST(Falls, ThePlayerWalkingOffTheEdgeIsPutBackWhereTheyLastStoodOnce) {
  Edgeless p;
  ASSERT_TRUE(p.state.game.get_out());
  CapturedStderr captured;
  p.hold("KeyW", true);
  p.hold("ShiftLeft", true);
  float lowest = 0.0f;
  bool back = false;
  for (int i = 0; i < 60 * 30 && !back; ++i) {
    p.frames(1);
    const glm::vec3 at = p.walker_at();
    // lowest holds the earlier frames only, so this asks for a leap: below -10 before and above -5
    // now. That can only be the putting back, not the walk.
    back = lowest < -10.0f && at.y > -5.0f;
    lowest = std::min(lowest, at.y);
  }
  ASSERT_TRUE(back) << "lowest " << lowest;
  // The player must have passed the line before being caught, and not merely have stepped off the
  // edge.
  EXPECT_LT(lowest, *p.state.fall_line);
  p.hold("KeyW", false);
  p.hold("ShiftLeft", false);
  // Put back at the edge, where ground was under their middle, and on the
  // ground there for good (the frame that put them back still walked them
  // a step on).
  ASSERT_TRUE(p.state.walker_watch.rest);
  const glm::vec3 stood = p.state.walker_watch.rest->translation;
  // The resting place is on the terrain, yet within a metre of its edge: the last good place was
  // noted, not some earlier one.
  EXPECT_LE(std::fabs(stood.z), sample::TERRAIN_HALF);
  EXPECT_GT(std::fabs(stood.z), sample::TERRAIN_HALF - 1.0f);
  const glm::vec3 put = p.walker_at();
  EXPECT_LT(glm::distance(put, stood), 0.15f);
  // Ten more seconds with no key held. A place where the ground does not carry would send the
  // player down again and add a second line to the log.
  p.frames(60 * 10);
  const glm::vec3 at = p.walker_at();
  EXPECT_NEAR(glm::distance(at, put), 0.0f, 0.05f);
  EXPECT_NEAR(at.y, sample::terrain_height(stood.x, stood.z), 0.1f);
  const std::vector<std::string> lines = falls_in(captured.end());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  // Where they fell: below the line, off the edge.
  EXPECT_THAT(lines[0], ::testing::ContainsRegex("WARN  tarnwick_viewer::play\\] fall: the player fell off the map at "
                                                 "\\[[0-9.]+, -3[0-9.]+, -[4-9][0-9.]+\\] and was put back where they "
                                                 "last stood, at \\[[0-9.]+, [-0-9.]+, -39[0-9.]*\\]$"));
}

TEST(Falls, ItemsOffTheMapComeBackWhereTheyLayOrBesideThePlayerEachOnce) {
  Edgeless p;
  ASSERT_TRUE(p.state.game.get_out());
  p.frames(30);
  const glm::vec3 player = p.walker_at();
  // Nugget 1 lies at rest near the edge, then is knocked beyond it; the
  // detector is let go out there in the air; nugget 3 lies far below, as a
  // profile of an older run kept it.
  const float ground = sample::terrain_height(14.0f, -39.0f);
  place_item(p.state, item(1, {14.0f, ground + 1.0f, -39.0f}, 1));
  // Half a second lets nugget 1 come to rest, so that there is a place to return to once it is
  // knocked away.
  p.frames(30);
  ASSERT_TRUE(p.state.placed_items[0].watch.rest);
  const glm::vec3 lay = p.state.placed_items[0].watch.rest->translation;
  CapturedStderr captured;
  // The same id moves the same item, and the rest noted for it is kept, which is what brings it
  // back to where it lay.
  place_item(p.state, item(1, {14.0f, 2.0f, -45.0f}));
  gold::ItemRecord detector = item(gold::DETECTOR_ID, {14.0f, 3.0f, -46.0f});
  detector.size = gold::DETECTOR_BOX;
  // The detector has not lain anywhere on this map, so no rest is known for it and it goes beside
  // the player, as does nugget 3.
  place_item(p.state, detector);
  place_item(p.state, item(3, {10.0f, -19744.0f, -3.25f}));
  p.frames(60 * 5);

  EXPECT_NEAR(glm::distance(p.item_at(0), lay), 0.0f, 0.05f);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    const glm::vec3 at = p.item_at(i);
    EXPECT_LT(glm::distance(glm::vec2(at.x, at.z), glm::vec2(player.x, player.z)), 1.5f);
    EXPECT_NEAR(at.y, sample::terrain_height(at.x, at.z), 0.2f);
  }
  // Two items set down beside the player must not end up inside one another.
  EXPECT_GT(glm::distance(p.item_at(1), p.item_at(2)), 0.3f);
  const std::vector<gold::ItemPose> poses = item_positions(p.state);
  ASSERT_EQ(poses.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(poses[i].position, p.item_at(i));

  const std::vector<std::string> lines = falls_in(captured.end());
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  // The lines come in the order of the falls: nugget 3 starts below the line, then nugget 1 drops
  // from height 2 and the detector from height 3.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("fall: nugget 3 fell off the map at [10, -19744, -3.25] and was set "
                                             "down beside the player, at ["));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("fall: nugget 1 fell off the map at [14"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("and was put back where it last lay, at [14"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("fall: the detector fell off the map at [14"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("and was set down beside the player, at ["));
}

TEST(Falls, TheTruckDrivenOffTheEdgeIsPutBackOnItsWheels) {
  // Without a track: on one, the driving puts a fallen truck back on it.
  Edgeless p({"track"});
  CapturedStderr captured;
  p.hold("KeyW", true);
  float lowest = 0.0f;
  bool back = false;
  for (int i = 0; i < 60 * 40 && !back; ++i) {
    p.frames(1);
    const glm::vec3 at = p.truck_at();
    // The same leap as for the player: deep down in an earlier frame and up again in this one.
    back = lowest < -10.0f && at.y > -5.0f;
    lowest = std::min(lowest, at.y);
  }
  ASSERT_TRUE(back) << "lowest " << lowest;
  p.hold("KeyW", false);
  // Where it last stood on four wheels, short of the edge, and on the
  // ground there for good.
  ASSERT_TRUE(p.state.truck_watch.rest);
  const glm::vec3 stood = p.state.truck_watch.rest->translation;
  // Standing needs all four wheels on ground, so the last place is short of the edge by up to a
  // few metres, as the truck is long.
  EXPECT_LT(std::fabs(stood.z), sample::TERRAIN_HALF);
  EXPECT_GT(std::fabs(stood.z), sample::TERRAIN_HALF - 5.0f);
  EXPECT_LT(glm::distance(p.truck_at(), stood), 0.5f);
  // On the handbrake: the ground there dips a little, and a truck left
  // free rolls to and fro in it.
  p.hold("Space", true);
  p.frames(60 * 10);
  p.hold("Space", false);
  const glm::vec3 at = p.truck_at();
  EXPECT_LT(glm::distance(at, stood), 1.5f);
  EXPECT_NEAR(at.y, sample::terrain_height(at.x, at.z), 1.0f);
  const std::vector<std::string> lines = falls_in(captured.end());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("fall: the truck fell off the map at ["));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("and was put back where it last stood, at ["));
}

// A place that is no number compares false against the fall line; it is
// caught as a fall all the same, and the truck, the player and an item are
// put back where they last stood and lay, turned by numbers, each once.
TEST(Falls, AThingWhosePlaceIsNoNumberIsPutBackAsAFallIs) {
  Edgeless p;
  ASSERT_TRUE(p.state.game.get_out());
  p.frames(30);
  // On the ground on the player's other side from the truck.
  const glm::vec3 beside = p.walker_at() + glm::vec3(-2.0f, 0.0f, 0.0f);
  place_item(p.state, item(1, beside + glm::vec3(0.0f, 1.0f, 0.0f), 1));
  // Long enough for it to have settled where it lies.
  p.frames(120);
  ASSERT_TRUE(p.state.truck_watch.rest && p.state.walker_watch.rest && p.state.placed_items[0].watch.rest);
  const physics::Pose truck = *p.state.truck_watch.rest;
  const physics::Pose walker = *p.state.walker_watch.rest;
  const physics::Pose lay = *p.state.placed_items[0].watch.rest;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const glm::quat lost(nan, nan, nan, nan);
  CapturedStderr captured;
  // The truck loses all three coordinates, the player only the height and the item only x. One
  // coordinate that is no number must be enough.
  p.state.game.set_transform(p.truck(), glm::vec3(nan), lost);
  p.state.game.set_transform(p.walker(), glm::vec3(0.0f, nan, 0.0f), lost);
  p.state.game.set_transform(p.state.placed_items[0].entity, glm::vec3(nan, 0.0f, 0.0f), lost);
  // Called directly and with no frame between, so that no physics step runs on poses that are no
  // numbers and the places can be compared exactly below.
  catch_falls(p.state);
  const std::vector<gold::ItemPose> poses = item_positions(p.state);
  EXPECT_LT(glm::distance(p.truck_at(), truck.translation), 0.5f);
  EXPECT_EQ(p.walker_at(), walker.translation);
  EXPECT_EQ(p.state.game.transform_of(p.walker())->second, walker.rotation);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].position, lay.translation);
  // The turn must come back with the place; a kept NaN rotation would spoil the next step.
  EXPECT_EQ(poses[0].rotation, lay.rotation);
  const std::vector<std::string> lines = falls_in(captured.end());
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("fall: the truck fell off the map at [NaN, NaN, NaN] and was put back "
                                             "where it last stood, at ["));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("fall: the player fell off the map at [0, NaN, 0] and was put back "
                                             "where they last stood, at ["));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("fall: nugget 1 fell off the map at [NaN, 0, 0] and was put back "
                                             "where it last lay, at ["));

  // The physics takes them up there and they stay.
  captured.begin();
  p.frames(30);
  EXPECT_LT(glm::distance(p.truck_at(), truck.translation), 1.0f);
  EXPECT_LT(glm::distance(p.walker_at(), walker.translation), 0.1f);
  EXPECT_LT(glm::distance(p.item_at(0), lay.translation), 0.1f);
  EXPECT_THAT(falls_in(captured.end()), ::testing::IsEmpty());
}

TEST(Falls, AProfilesNuggetFarBelowIsKeptWhereItWasPutDown) {
  Edgeless p;
  // The profile holds the nugget at height -19744, far below any ground of the sample, as a fall
  // without end would leave it.
  gold::Gold gold =
      gold::Gold::from_profile("nugget 7 0.25 812 loose sample 10.000 -19744.000 -3.250 0.0000 0.3827 0.0000 0.9239\n");
  gold::GoldView view;
  view.map = "sample";
  view.player = p.truck_at();
  view.truck = p.truck_at();
  // The way from a profile into the world: the gold turns its loose nuggets into records and
  // place_item makes things of them.
  for (const gold::ItemRecord& record : gold.nugget_slots(view)) place_item(p.state, record);
  ASSERT_EQ(p.state.placed_items.size(), 1u);
  for (int i = 0; i < 120; ++i) {
    play_frame(p.state, p.renderer, p.camera, STEP);
    view.truck = p.truck_at();
    view.turn = p.state.game.transform_of(p.truck())->second;
    // And the way back: the positions read from the world go into the gold each frame, so the
    // place where the nugget was put back replaces the one from the profile.
    gold.follow_items(view, item_positions(p.state));
  }
  const auto* loose = std::get_if<gold::Loose>(&gold.nuggets.at(0).state);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->map, "sample");
  EXPECT_NEAR(loose->at.y, sample::terrain_height(loose->at.x, loose->at.z), 0.2f);
  // The player never got out, so beside the player means beside the truck.
  EXPECT_LT(glm::distance(loose->at, p.truck_at()), 5.0f);
  std::string text;
  // Written out again, the profile must carry the new place, or the next start would drop the
  // nugget into the depths once more.
  gold.profile_lines(text);
  EXPECT_THAT(text, ::testing::HasSubstr("nugget 7 0.25 812 loose sample "));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("-19744")));
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::play
