// What rides in the truck's tray, played in the town (or on the sample map,
// the same ground) as the program plays it on a trial's clock (every frame
// 1/60 s), without a window: the game's frame, the placed items read back,
// the readout handed to the shell, and the shell's item orders carried out.
// The profile puts the load in the tray and the truck where a move starts;
// the move is driven by the speeds the truck reaches, or the truck is parked
// and the driver gets out for minutes of the game's clock, and the profile's
// lines tell at the end where the load is and where the truck stands. Nothing
// may leave the tray through its walls, nor be taken for out of it while it
// lies inside; a roll throws the load out onto the map, where it stays to be
// picked up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "play.h"
#include "play_setup.h"
#include "requests.h"
#include "shell.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/text/lines.h"
#include "tray_loads.h"

namespace tarnwick::viewer::app::tray_runs {
namespace {

namespace sample = render::testing::sample;
namespace gold = gameplay::gold;
using game::input::InputDevice;
using ::testing::HasSubstr;
using testing_support::in_the_tray;
using testing_support::Load;
using testing_support::Start;
using testing_support::table_loads;
using testing_support::truck_at;

constexpr float TRIAL_FRAME = 1.0f / 60.0f;
constexpr float KMH = 1.0f / 3.6f;

// Play's writes to the renderer go nowhere but into the scene's instance
// table: nothing here is drawn.
struct Unseen final : gameplay::play::PlayRenderer {
  explicit Unseen(const asset::SceneFile& file) {
    std::vector<render::vg::Instance> instances;
    std::vector<render::scene::InstanceHandle> handles;
    std::vector<render::scene::Sphere> spheres;
    for (std::uint32_t i = 0; i < file.index.instances.size(); ++i) {
      render::vg::Instance placed;
      render::scene::place_instance(placed, file.index.instances[i].transform);
      placed.bones = render::vg::NO_BONES;
      instances.push_back(placed);
      handles.push_back({1, i});
      spheres.push_back({0, 0, 0, 1});
    }
    table = render::motion::Motion(std::move(instances), std::move(handles), std::move(spheres));
  }
  render::motion::Motion& motion() override { return table; }
  std::optional<render::particles::EffectHandle> add_effect(const render::particles::ParticleEffect&,
                                                            const glm::mat4&) override {
    return render::particles::EffectHandle{effects++, 0};
  }
  void remove_effect(render::particles::EffectHandle) override {}
  void set_effect_parameter(render::particles::EffectHandle, std::string_view, float) override {}
  void set_effect_placement(render::particles::EffectHandle, const glm::mat4&) override {}
  void set_lamp(const std::optional<render::Lamp>&) override {}
  bool queue_pose(std::uint32_t, std::span<const glm::mat4>) override { return true; }
  void overwrite_page(std::uint32_t, std::uint32_t, std::vector<std::uint8_t>) override {}
  void change_material(std::uint32_t, const asset::Material&) override {}
  float ground_wetness() const override { return 0.0f; }
  float rain_rate() const override { return 0.0f; }
  float wind_speed() const override { return 0.0f; }

  render::motion::Motion table;
  std::uint32_t effects = 0;
};

const asset::SceneFile& town() {
  static const asset::SceneFile file = render::testing::town_scene(render::testing::SampleSize::Tiny);
  return file;
}

// The sample map: the town's ground with the track's gameplay alone.
const asset::SceneFile& sample_map() {
  static const asset::SceneFile file = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  return file;
}

// The profile's lines of the loads.
std::vector<std::string> load_lines(const menus::shell::Shell& shell) {
  std::string text;
  shell.gold.profile_lines(text);
  std::vector<std::string> lines;
  for (const std::string_view line : text::split_lines(text))
    if (line.starts_with("nugget ") || (line.starts_with("detector ") && line != "detector slung"))
      lines.emplace_back(line);
  return lines;
}

// --- The town, played --------------------------------------------------------

// The town, or the sample map when a start names it.
struct Town {
  explicit Town(const std::string& profile, const std::string& map = "town")
      : renderer(map == "town" ? town() : sample_map()),
        shell({menus::shell::MapEntry{map, map + ".tarnwick", map, "", "", ""}}, map, profile) {
    const asset::SceneFile& file = map == "town" ? town() : sample_map();
    const game::animation::SceneSkins skins{file.index.skeletons, file.index.clips, file.index.skins,
                                            file.index.instance_skins};
    auto started = gameplay::play::play_start(renderer, file.index.gameplay_files, &*file.collision_shapes, skins);
    EXPECT_TRUE(started) << ::testing::PrintToString(started ? std::vector<std::string>{} : started.error());
    play.emplace(std::move(*started));
    std::vector<menus::shell::NamedFile> files;
    for (const asset::GameplayFile& f : file.index.gameplay_files) files.push_back({f.name, f.text});
    shell.screen = menus::shell::Screen::Drive;
    shell.load_places(files);
    carry_out();
    loads = shell.gold.nuggets.size() + (std::holds_alternative<gold::Left>(shell.gold.detector) ? 1u : 0u);
  }

  void carry_out() {
    for (const menus::shell::ShellCommand& command : std::exchange(shell.commands, {})) {
      if (const auto* item = std::get_if<menus::shell::ShellCommand::PlaceItem>(&command.value)) {
        gameplay::play::place_item(*play, item->record);
      } else if (const auto* truck = std::get_if<menus::shell::ShellCommand::PlaceTruck>(&command.value)) {
        scene::carry_out_place_truck(play->game, glm::vec3(truck->x, truck->y, truck->z), truck->heading);
      }
    }
  }

  // One frame as the program runs it: play, then the shell reading it.
  void frame() {
    gameplay::play::play_frame(*play, renderer, camera, TRIAL_FRAME);
    shell.set_item_positions(gameplay::play::item_positions(*play));
    const game::drive::CarReadout* readout = play->game.readout ? &*play->game.readout : nullptr;
    const menus::shell::PlayReadout read = play_readout(readout);
    shell.play_update(readout ? &read : nullptr);
    carry_out();
    if (aboard() < loads) ++frames_with_a_load_out;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Frames until `done` holds, at most `most`; whether it held.
  bool until(const std::function<bool()>& done, int most) {
    for (int i = 0; i < most && !done(); ++i) frame();
    return done();
  }
  void hold(std::string_view key, bool down) { play->input.set_control(InputDevice::Key, key, down ? 1.0f : 0.0f); }
  void release() {
    for (const char* key : {"KeyW", "KeyS", "KeyA", "KeyD", "Space", "KeyR"}) hold(key, false);
  }

  std::size_t aboard() const {
    std::size_t n = 0;
    for (const gold::Nugget& nugget : shell.gold.nuggets) n += std::holds_alternative<gold::Aboard>(nugget.state);
    const auto* left = std::get_if<gold::Left>(&shell.gold.detector);
    return n + (left && std::holds_alternative<gold::Aboard>(left->state) ? 1u : 0u);
  }
  float speed() const { return play->game.readout ? play->game.readout->speed : 0.0f; }
  glm::vec3 forward() const { return play->game.readout ? play->game.readout->forward : glm::vec3(0, 0, -1); }

  Unseen renderer;
  std::optional<gameplay::play::PlayState> play;
  menus::shell::Shell shell;
  render::Camera camera;
  std::size_t loads = 0;
  int frames_with_a_load_out = 0;
};

// --- Moves, by the speeds the truck reaches ------------------------------------

// Up to the speed, forward (W) or in reverse (S held from a stop).
void up_to(Town& t, float kmh, bool reverse = false) {
  t.hold(reverse ? "KeyS" : "KeyW", true);
  const bool reached = t.until([&] { return reverse ? t.speed() <= -kmh * KMH : t.speed() >= kmh * KMH; }, 1200);
  EXPECT_TRUE(reached) << "never reached " << kmh << " km/h" << (reverse ? " in reverse" : "") << ": "
                       << t.speed() / KMH << " km/h";
}

// Braked to a stop, and let go before the brake held at a stop would start
// the truck the other way; then a second to settle.
void brake_to_a_stop(Town& t) {
  const bool reversing = t.speed() < 0.0f;
  t.release();
  t.hold(reversing ? "KeyW" : "KeyS", true);
  EXPECT_TRUE(t.until([&] { return std::fabs(t.speed()) < 0.5f; }, 600)) << "still at " << t.speed() / KMH;
  t.release();
  t.frames(60);
}

// Up to speed, then full lock to the left until the truck faces nearly back.
void turn_round(Town& t, float kmh) {
  up_to(t, kmh);
  const glm::vec3 start = t.forward();
  t.hold("KeyA", true);
  EXPECT_TRUE(t.until([&] { return glm::dot(t.forward(), start) < -0.9f; }, 900)) << "it never turned round";
  brake_to_a_stop(t);
}

// Up to speed, then, off the throttle, left and right in turn, each for a
// third of a second.
void swerve(Town& t, float kmh) {
  up_to(t, kmh);
  t.hold("KeyW", false);
  for (int i = 0; i < 6; ++i) {
    t.hold("KeyA", i % 2 == 0);
    t.hold("KeyD", i % 2 == 1);
    t.frames(20);
  }
  brake_to_a_stop(t);
}

// Asked to be put back on the track (R) from the grass: the truck is put
// there at once, several metres on, and its load with it.
void put_back_on_the_track(Town& t) {
  const glm::vec3 from = t.play->game.readout->position;
  t.hold("KeyR", true);
  t.frames(2);
  t.hold("KeyR", false);
  t.frames(120);
  EXPECT_GT(glm::distance(t.play->game.readout->position, from), gold::TRUCK_JUMP) << "the truck wasn't put back";
}

// From a standstill up a slope, in the drive the keys choose, until the
// truck is 8 m on (at most 6 s), then held there on the handbrake.
void climb(Town& t, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    t.hold(key, true);
    t.frames(1);
    t.hold(key, false);
    t.frames(1);
  }
  const glm::vec3 from = t.play->game.readout->position;
  t.hold("KeyW", true);
  EXPECT_TRUE(t.until([&] { return glm::distance(t.play->game.readout->position, from) > 8.0f; }, 360))
      << "it never got up the slope";
  t.release();
  t.hold("Space", true);
  t.frames(90);
  t.release();
}

// Out of the truck where it stands; it waits on its handbrake from then on.
void get_out(Town& t) {
  t.release();
  scene::carry_out_walk(t.play->game);
  EXPECT_TRUE(t.play->game.on_foot) << "the driver didn't get out";
}

// Out, and standing by for `seconds` of the game's clock.
void stand_by(Town& t, int seconds) {
  get_out(t);
  t.frames(seconds * 60);
}

// Out, and walking for ten seconds the way `key` goes (S: backward, away
// from the truck; D: to the right, into the truck's side, as the driver
// gets out on its left), then standing for `seconds`.
void walk_then_stand(Town& t, const char* key, int seconds) {
  get_out(t);
  t.hold(key, true);
  t.frames(600);
  t.hold(key, false);
  t.frames(seconds * 60);
}

// The truck's drive stepped from 4H to the low range (T).
void low_range(Town& t) {
  t.hold("KeyT", true);
  t.frames(1);
  t.hold("KeyT", false);
  t.frames(1);
  EXPECT_EQ(t.play->game.readout->drive, 2) << "not in 4L";
}

struct Move {
  std::string name;
  Start start;
  std::function<void(Town&)> drive;
};

// The steepest spot of the town's whole ground, facing up it.
Start up_the_steepest() {
  const sample::Slope steepest = sample::steepest_slopes(town()).back();
  return {steepest.x, steepest.z, steepest.heading_degrees()};
}

// Across it, its uphill side to the left, where the driver gets out; and
// facing down it.
Start across_the_steepest() {
  Start s = up_the_steepest();
  s.heading -= 90.0f;
  return s;
}
Start down_the_steepest() {
  Start s = up_the_steepest();
  s.heading += 180.0f;
  return s;
}

std::vector<Move> moves() {
  return {
      // Down the right straight and its bends, from the grass beyond.
      {"forward to 50 km/h, braked hard", {16, 34, 0}, [](Town& t) {
         up_to(t, 50);
         brake_to_a_stop(t);
       }},
      {"reversed to 38 km/h, braked", {16, -34, 0}, [](Town& t) {
         up_to(t, 38, true);
         brake_to_a_stop(t);
       }},
      // Across the grass north of the loop.
      {"reversed to 38 km/h over the grass, braked", {30, 20, -90},
       [](Town& t) {
         up_to(t, 38, true);
         brake_to_a_stop(t);
       }},
      {"turned round at 30 km/h", {-30, 37, -90}, [](Town& t) { turn_round(t, 30); }},
      {"swerved left and right at 40 km/h", {16, 34, 0}, [](Town& t) { swerve(t, 40); }},
      {"put back on the track", {30, 20, -90}, [](Town& t) { put_back_on_the_track(t); }},
      // The rough ground beside the loop.
      {"over the rough ground at 35 km/h, braked", {30, 34, 0}, [](Town& t) {
         up_to(t, 35);
         brake_to_a_stop(t);
       }},
      // The town's steepest slope, in the drive the truck starts in and in
      // the low range with both diffs locked.
      {"up the steepest slope in 4H", up_the_steepest(), [](Town& t) { climb(t, {}); }},
      {"up the steepest slope in 4L, locked", up_the_steepest(),
       [](Town& t) { climb(t, {"KeyT", "KeyG", "KeyG"}); }},
      {"forward to 60 km/h in 4L, braked hard", {16, 34, 0}, [](Town& t) {
         low_range(t);
         up_to(t, 60);
         brake_to_a_stop(t);
       }},
      // Parked, the driver out: the truck on its handbrake creeps down the
      // ground's fall, the load with it.
      {"parked at the town's start, three minutes on foot by it",
       {sample::TRUCK_X, sample::TRUCK_Z, 0},
       [](Town& t) { stand_by(t, 180); }},
      {"parked on the sample map's 4-degree slope, on foot by it", {-12, -15, -48.3f, 0.0f, "sample"},
       [](Town& t) { stand_by(t, 210); }},
      {"left on the steepest slope, walked away", up_the_steepest(),
       [](Town& t) { walk_then_stand(t, "KeyS", 50); }},
      {"parked across the steepest slope, walked into its side", across_the_steepest(),
       [](Town& t) { walk_then_stand(t, "KeyD", 50); }},
      {"parked down the steepest slope, sliding with the driver out", down_the_steepest(),
       [](Town& t) { stand_by(t, 60); }},
  };
}

// One load through one move: it rode in the tray in every frame, and the
// profile has it aboard at the end.
void ride(const Load& load, const Move& move) {
  SCOPED_TRACE(load.detector() ? fmt::format("{}, {}", load.name, move.name)
                               : fmt::format("{} (seed {}, {} kg), {}", load.name, load.seed,
                                             text::format_number(load.weight), move.name));
  Town t(in_the_tray({load}) + truck_at(move.start), move.start.map);
  t.frames(60);
  ASSERT_EQ(t.aboard(), 1u) << "in the tray at the start";
  move.drive(t);
  EXPECT_EQ(t.frames_with_a_load_out, 0) << "taken for out of the tray in some frames";
  const std::vector<std::string> lines = load_lines(t.shell);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" aboard ")) << "at the end";
  // And the truck is kept where it stands now.
  const auto left = t.shell.truck_left.find(move.start.map);
  const auto truck = t.play->game.transform_of(*t.play->game.truck());
  ASSERT_TRUE(left != t.shell.truck_left.end() && truck);
  EXPECT_LT(std::hypot(left->second[0] - truck->first.x, left->second[2] - truck->first.z), 0.1f)
      << "the profile keeps the truck elsewhere";
}

TEST(TrayRuns, EveryLoadRidesThroughEveryMove) {
  for (const Move& move : moves())
    for (const Load& load : table_loads()) ride(load, move);
}

// Nuggets as digs bring them up: a seed's draws make the weight (0.03 to
// 15.03 kg, almost always small) and the shape, a random move drives them.
// A short series runs from a new seed each time; TARNWICK_TRAY_RANDOM=SEED
// or SEED:COUNT runs COUNT of them from SEED (nugget i from SEED + i).
TEST(TrayRuns, NuggetsAsDigsBringThemUpRideThroughTheMoves) {
  std::uint64_t seed = std::random_device()() % 1'000'000'000u;
  std::size_t count = 8;
  if (const char* asked = std::getenv("TARNWICK_TRAY_RANDOM")) {
    const std::string series = asked;
    const std::size_t colon = series.find(':');
    seed = std::stoull(series.substr(0, colon));
    if (colon != std::string::npos) count = std::stoull(series.substr(colon + 1));
  }
  std::printf("[ seed     ] TARNWICK_TRAY_RANDOM=%llu:%zu\n", static_cast<unsigned long long>(seed), count);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  const std::vector<Move> all = moves();
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(::testing::Message() << "TARNWICK_TRAY_RANDOM=" << seed + i << ":1");
    // Mixed and stepped as the gold's own generator is seeded for a scene.
    std::uint64_t random = ((seed + i) * 0x9E3779B97F4A7C15u) | 1;
    for (int k = 0; k < 8; ++k) random = gold::random_step(random);
    const float u1 = gold::random_draw(random);
    gold::random_draw(random);
    const auto nugget_seed = static_cast<std::uint32_t>(random >> 40);
    const float weight = 14.5f * std::pow(u1, 5.0f) + 0.5f * u1 + 0.03f;
    const float yaw = 6.2831853f * gold::random_draw(random);
    const Move& move = all[static_cast<std::size_t>(gold::random_draw(random) * static_cast<float>(all.size()))];
    ride(Load{"a dug nugget", nugget_seed, std::round(weight * 100.0f) / 100.0f, yaw}, move);
  }
}

// The truck put down across the top of the ball in the middle of the town
// rolls off it onto its side, and the whole load falls out. What leaves the
// tray lies loose on the town's ground, in the profile, where a player
// standing by it can pick it up; nothing is lost.
TEST(TrayRuns, ARollThrowsTheLoadOutOntoTheMap) {
  Town t(in_the_tray(table_loads()) + truck_at(testing_support::ACROSS_THE_BALL));
  float most_roll = 0.0f;
  for (int i = 0; i < 240; ++i) {
    t.frame();
    most_roll = std::max(most_roll, std::fabs(t.play->game.readout->roll));
  }
  EXPECT_GT(most_roll, 80.0f) << "the truck didn't roll over";
  EXPECT_LT(t.aboard(), 6u) << "the roll threw nothing out";
  EXPECT_EQ(load_lines(t.shell).size(), 6u) << ::testing::PrintToString(load_lines(t.shell));
  const auto lies_where_it_can_be_picked_up = [&](const gold::ItemState& state) {
    const auto* loose = std::get_if<gold::Loose>(&state);
    if (!loose) return;
    SCOPED_TRACE(gold::debug_text(state));
    EXPECT_EQ(loose->map, "town");
    EXPECT_LT(std::max(std::fabs(loose->at.x), std::fabs(loose->at.z)), sample::TERRAIN_HALF);
    const float ground = sample::terrain_height(loose->at.x, loose->at.z);
    EXPECT_NEAR(loose->at.y, ground, 0.5f) << "on the ground";
    // A player on foot beside it, with the detector on the back.
    gold::GoldView view;
    view.map = "town";
    view.player = {loose->at.x + 0.5f, ground, loose->at.z};
    const gold::UseAction action = t.shell.gold.use_action(view);
    EXPECT_TRUE(action == gold::UseAction::Pick || action == gold::UseAction::Take)
        << gold::use_action_word(action).value_or("nothing");
  };
  for (const gold::Nugget& nugget : t.shell.gold.nuggets) lies_where_it_can_be_picked_up(nugget.state);
  if (const auto* left = std::get_if<gold::Left>(&t.shell.gold.detector)) lies_where_it_can_be_picked_up(left->state);
}

}  // namespace
}  // namespace tarnwick::viewer::app::tray_runs
