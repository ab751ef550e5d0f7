// What rides in the tray, by the built program in its window on a trial's
// clock, with the real page: the town, the tray loaded by the profile (five
// nuggets, thin rods among them, and the detector). In one run a player in
// the page reads the speed off the heads-up display and holds the keys
// through the page's key messages: forward to 50 km/h and braked hard, then
// reversed to 38 km/h and braked; every state the trial tells has the five
// nuggets in the tray, and the profile the quit writes has the whole load
// aboard. In another the truck is put down across the ball in the middle of
// the town and rolls off it: the load falls out, and the profile keeps all
// of it, loose on the town's ground. In a third the truck is parked down
// the town's steepest slope and the driver gets out: the truck slides on
// its handbrake, and the load stays aboard all the while.

#include <nlohmann/json.hpp>

#include <cmath>
#include <glm/vec3.hpp>
#include <regex>

#include "page_folder.h"
#include "program_window.h"
#include "tarnwick/text/lines.h"
#include "tray_loads.h"
#include "trial_run.h"

namespace tarnwick::viewer::app::tray_program {
namespace {

namespace sample = render::testing::sample;

constexpr std::chrono::seconds MOVE_WAIT = 150s;

// The player in the page: each step holds its keys until its look at the
// HUD passes (or for a number of documents, 24 a second on the trial's
// clock), then says so in the log and lets go. The last step pauses and
// quits.
constexpr std::string_view PLAYER = R"((function () {
  if (window.trayPlayer || !window.ui || !window.ui.receive) return;
  window.trayPlayer = true;
  const post = (words) => window.ipc.postMessage(words);
  const hold = (keys) => ['KeyW', 'KeyS'].forEach((k) => post('key ' + k + ' ' + (keys.includes(k) ? '1' : '0')));
  const steps = [
    {say: 'forward', keys: ['KeyW'], until: (hud) => hud.speed >= 50},
    {say: 'braked', keys: ['KeyS'], until: (hud) => hud.speed <= 1},
    {say: 'settled', keys: [], docs: 12},
    {say: 'reversed', keys: ['KeyS'], until: (hud) => hud.gear === 'R' && hud.speed >= 38},
    {say: 'braked in reverse', keys: ['KeyW'], until: (hud) => hud.speed <= 1},
    {say: 'settled again', keys: [], docs: 24},
  ];
  let at = 0, docs = 0, fastest = 0;
  const receive = window.ui.receive;
  window.ui.receive = (doc) => {
    receive(doc);
    if (at >= steps.length || !doc || doc.screen !== 'drive' || !doc.hud) return;
    const step = steps[at], speed = Number(doc.hud.speed) || 0;
    if (docs === 0) hold(step.keys);
    docs += 1;
    fastest = Math.max(fastest, speed);
    if (!(step.until ? step.until(doc.hud, fastest) : docs >= step.docs)) return;
    post('log tray run: ' + step.say + ' at ' + speed + ' km/h, fastest ' + fastest + ' km/h');
    at += 1;
    docs = 0;
    fastest = 0;
    if (at === steps.length) {
      hold([]);
      post('do pause');
      post('do quit');
    }
  };
})())";

// The player, from once the page is up.
std::vector<std::string> player_args() {
  std::vector<std::string> args;
  for (int tenths = 10; tenths <= 60; tenths += 5)
    args.insert(args.end(), {"--ui-run", std::string(PLAYER) + "@" + std::to_string(tenths / 10.0)});
  return args;
}

// Where the profile says a load is: in the tray, or loose on the town at a
// point.
struct Place {
  std::string what;  // "nugget ID WEIGHT SEED" or "detector"
  bool aboard = false;
  glm::vec3 at{0.0f};
};

std::vector<Place> load_places(const std::string& profile) {
  static const std::regex PLACE(R"((?:^|\n)(nugget \d+ \S+ \d+|detector) (aboard|loose town) (\S+) (\S+) (\S+))");
  std::vector<Place> out;
  for (auto m = std::sregex_iterator(profile.begin(), profile.end(), PLACE); m != std::sregex_iterator(); ++m) {
    const std::smatch& line = *m;
    out.push_back({line[1].str(), line[2].str() == "aboard",
                   {std::stof(line[3].str()), std::stof(line[4].str()), std::stof(line[5].str())}});
  }
  return out;
}

class TrayProgram : public ProgramWindow {
 protected:
  void SetUp() override {
    ProgramWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    save_scene(dir_ / "town.tarnwick", render::testing::town_scene(render::testing::SampleSize::Tiny));
    std::ofstream(dir_ / "world.txt") << "map town town.tarnwick Town\nhub town\n";
    fs::create_directories(dir_ / "trial");
  }

  // Plays the town from a profile with the loads (the whole table's unless
  // told) in the tray and the truck at `where`. Neither the clouds nor the
  // smoothing of edges matter here: without them a frame costs less.
  void play(const testing_support::Start& where, const std::vector<std::string>& more,
            const std::vector<testing_support::Load>& loads = testing_support::table_loads()) {
    std::ofstream(dir_ / "trial" / "profile.txt")
        << "day 1\nmoney 0\n"
        << testing_support::in_the_tray(loads) << "map town\n"
        << testing_support::truck_at(where);
    std::vector<std::string> args{"--trial",   "trial",       "--size",  "160x90",
                                  "--quality", "low", "--no-clouds", "--no-taa"};
    const std::vector<std::string> started = page_started(PAGE);
    args.insert(args.end(), started.begin(), started.end());
    args.insert(args.end(), more.begin(), more.end());
    start(args);
  }

  std::optional<std::size_t> next_sign(const std::string& text) { return ProgramWindow::next_sign(text, MOVE_WAIT); }

  // Waits for the run's end; its log.
  std::string ended() { return ended_by("", MOVE_WAIT).value_or(run_->err()); }

  std::string profile() const { return read_file(dir_ / "trial" / "profile.txt"); }

};

// The fastest the page saw in the step its log line tells of.
float fastest_in(const std::string& log, std::size_t at) {
  static const std::regex FASTEST(R"(fastest (\d+) km/h)");
  std::smatch m;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  return std::regex_search(line, m, FASTEST) ? std::stof(m[1].str()) : 0.0f;
}

TEST_F(TrayProgram, TheLoadRidesThroughHardBrakingAndReversing) {
  // At the near end of the right straight, facing down it.
  play({16, 14, 0}, player_args());
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::size_t> at;
  for (const char* step : {"forward", "braked", "settled", "reversed", "braked in reverse", "settled again"}) {
    const std::optional<std::size_t> found = next_sign(std::string("] page: tray run: ") + step + " at ");
    if (!found) return;
    at.push_back(*found);
  }
  const std::string log = ended();
  EXPECT_GE(fastest_in(log, at[0]), 50.0f);
  EXPECT_GE(fastest_in(log, at[3]), 38.0f);

  // Every state told from the first move on has the five nuggets in the
  // tray.
  std::size_t told = 0;
  for (const Told& t : told_states(log)) {
    if (t.where < at[0] || !t.state.is_object()) continue;
    ++told;
    ASSERT_TRUE(t.state.contains("tray") && t.state["tray"].is_array()) << t.state.dump();
    EXPECT_EQ(t.state["tray"][0], 5) << t.state.dump();
  }
  EXPECT_GE(told, 3u) << "a state is told every second of the trial's clock";

  // The profile has the whole load aboard.
  const std::vector<Place> places = load_places(profile());
  EXPECT_EQ(places.size(), 6u) << profile();
  for (const Place& p : places) EXPECT_TRUE(p.aboard) << p.what << ": " << profile();
}

TEST_F(TrayProgram, ARollThrowsTheLoadOutOntoTheMap) {
  play(testing_support::ACROSS_THE_BALL, {"--tap", "quit@5"});
  if (IsSkipped() || HasFatalFailure()) return;
  ended();

  // The profile keeps every nugget and the detector; what fell out lies
  // on the town's ground inside its walls.
  const std::string kept = profile();
  const std::vector<Place> places = load_places(kept);
  EXPECT_EQ(places.size(), 6u) << kept;
  std::size_t loose = 0;
  for (const Place& p : places) {
    if (p.aboard) continue;
    ++loose;
    EXPECT_LT(std::max(std::fabs(p.at.x), std::fabs(p.at.z)), sample::TERRAIN_HALF) << p.what;
    EXPECT_NEAR(p.at.y, sample::terrain_height(p.at.x, p.at.z), 0.5f) << "on the ground: " << p.what;
  }
  EXPECT_GE(loose, 1u) << "the roll threw nothing out: " << kept;
}

// Parked facing down the town's steepest slope on the handbrake, the
// driver gets out (Enter held) and stands by: the truck slides on slowly,
// its load with it. Every state told with the driver out has the four
// nuggets in the tray, and the profile the quit writes has the whole load
// aboard and the truck where it slid to.
TEST_F(TrayProgram, TheLoadStaysAboardWhileTheDriverIsOut) {
  const sample::Slope steepest =
      sample::steepest_slopes(render::testing::town_scene(render::testing::SampleSize::Tiny)).back();
  const testing_support::Start down{steepest.x, steepest.z, steepest.heading_degrees() + 180.0f};
  play(down, {"--tap", "key:Space@0.5-3.5", "--tap", "key:Enter@2-3", "--tap", "quit@45"},
       {{"", 12345, 0.05f}, {"", 20, 0.05f}, {"", 12345, 0.5f}, {"", 20, 0.5f}, {"the detector"}});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::optional<std::size_t> out = next_sign("] driver: out of the truck\n");
  if (!out) return;
  const std::string log = ended();

  std::size_t told = 0;
  for (const Told& t : told_states(log)) {
    if (t.where < *out || !t.state.is_object()) continue;
    ++told;
    ASSERT_TRUE(t.state.contains("tray") && t.state["tray"].is_array()) << t.state.dump();
    EXPECT_EQ(t.state["tray"][0], 4) << "at " << t.at << " s: " << t.state.dump();
  }
  EXPECT_GE(told, 30u) << "a state is told every second of the trial's clock";

  const std::string kept = profile();
  const std::vector<Place> places = load_places(kept);
  EXPECT_EQ(places.size(), 5u) << kept;
  for (const Place& p : places) EXPECT_TRUE(p.aboard) << p.what << ": " << kept;
  const std::optional<std::array<float, 4>> left = truck_left_in(kept, "town");
  ASSERT_TRUE(left) << kept;
  EXPECT_GT(std::hypot((*left)[0] - down.x, (*left)[2] - down.z), 0.5f) << "kept where it was left: " << kept;
}

}  // namespace
}  // namespace tarnwick::viewer::app::tray_program
